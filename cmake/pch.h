// Headers precompiled for every target (see Pch.cmake). Marked as a system header so that
// the compiler treats what it pulls in as it would treat the library headers themselves.
#pragma GCC system_header
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>
