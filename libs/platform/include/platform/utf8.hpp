#pragma once
// UTF-8 handling has nothing of the operating system in it and lives in libs/common, where the
// virtual machine and the output lines can use it too; this name stays for the files that still
// include it.

#include "common/utf8.hpp"
