#pragma once

#include <sys/stat.h>
#include <api/b.hpp>
