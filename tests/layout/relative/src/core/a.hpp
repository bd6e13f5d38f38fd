#pragma once

#include "../api/b.hpp"
