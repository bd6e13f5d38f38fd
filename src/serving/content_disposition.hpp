#pragma once
// The download header that names a file to the browser.

#include <string>
#include <string_view>

namespace orva {

// The value of "Content-Disposition" for a download: control characters stripped, the name
// quoted, and a UTF-8 form beside it when the name is not plain ASCII.
std::string contentDisposition(std::string_view filename);

}  // namespace orva
