// Texto UTF-8 do instalador e UTF-16 das chamadas "W" do Windows, num sentido e no outro. Bytes
// que não são UTF-8 viram U+FFFD, como a API faz sem MB_ERR_INVALID_CHARS. Só no Windows.
#pragma once

#include <string>
#include <string_view>

namespace trelm {

std::wstring para_utf16(std::string_view s);
std::string para_utf8(std::wstring_view w);

}  // namespace trelm
