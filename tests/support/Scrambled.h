#pragma once
// Settings values as the settings file holds them, for tests that link the common unit.

#include <string>

#include "common/StdComm.h"
#include "platform/Gbk.h"

// The scrambled form of a UTF-8 text (GBK bytes, then scrambled).
inline std::string Scrambled(const std::string& utf8) { return EncodeStr(Utf8ToGbk(utf8)); }
