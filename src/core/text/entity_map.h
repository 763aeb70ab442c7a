#pragma once
// EntityMap: placeholder ("[PERSON_1]") -> the original text it stands for, in the order the
// placeholders were made. It lives in memory for one dictation only; nothing writes it to
// disk or sends it anywhere (the privacy audit keeps only counts per category).
#include <string>
#include <utility>
#include <vector>

namespace quillet {

using EntityMap = std::vector<std::pair<std::string, std::string>>;

}  // namespace quillet
