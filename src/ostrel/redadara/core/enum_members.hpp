// The members of the module's two enums, `Action` and `Reason`, listed once:
// the enums are made from these lists, and each member has a fixed place in
// the module state's table of members read through the globals.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace ostrel::redadara {

inline constexpr std::array<const char*, 2> kActions = {"OFFLOAD", "LOCAL"};

inline constexpr std::array<const char*, 17> kReasons = {
    "POLICY_OFF",  "NOT_HEAVY",  "DEMOTED",  "NOT_OVERLOADED", "LOOP_HOT",
    "COOLDOWN",    "UNPICKLABLE", "TOO_LARGE", "LOCAL_IO",     "SIDE_EFFECT",
    "GENERATOR",   "LIVE_CUDA",  "UNSYNCABLE_MUTATION", "INCOMPATIBLE", "UNPROVEN",
    "SELF_MUTATION", "OFFLOAD_OK",
};

inline constexpr std::size_t kEnumMembers = kActions.size() + kReasons.size();

// The place of `<Enum>.<Member>` in that table; a name that is no member
// does not compile.
consteval std::size_t enum_member_index(std::string_view enum_name, std::string_view member) {
    auto find = [&](const auto& members) -> std::size_t {
        for (std::size_t i = 0; i < members.size(); ++i)
            if (member == members[i]) return i;
        throw "no such enum member";
    };
    if (enum_name == "Action") return find(kActions);
    if (enum_name == "Reason") return kActions.size() + find(kReasons);
    throw "no such enum";
}

}  // namespace ostrel::redadara
