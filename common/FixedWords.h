// The fixed Chinese words that the plug-in stores and reports, with the English
// gloss that output for people shows beside them (the README's table, as data).
#pragma once

#include <string_view>
#include <utility>

namespace cvnclient {

inline constexpr std::pair<std::string_view, std::string_view> kFixedWordGlosses[] = {
    {"未知", "unknown"},
    {"未知类型", "unknown type"},
    {"正常", "normal"},  // a hardware device that is "正常" is working: the callers that know say so
    {"无驱动", "no driver"},
    {"已禁用", "disabled"},
    {"已锁定", "locked"},
    {"已过期", "expired"},
    {"系统账户", "system account"},
    {"普通用户", "ordinary user"},
    {"管理员", "administrator"},
    {"系统组", "system group"},
    {"用户组", "user group"},
    {"自动", "automatic"},
    {"手动", "manual"},
    {"经常", "often"},
    {"有时", "sometimes"},
    {"很少", "rarely"},
    {"从不", "never"},
    {"静态", "static"},
    {"动态", "dynamic"},
    {"只读", "read-only"},
    {"读写", "read-write"},
    {"U盘", "USB flash drive"},
    {"移动硬盘", "portable hard disk"},
    {"USB存储设备", "USB storage device"},
    {"联网终端", "networked terminal"},
    {"离线终端", "offline terminal"},
    {"成功", "succeeded"},
};

// The English of a whole fixed word; empty for any other text.
inline std::string_view FixedWordGloss(std::string_view word) {
    for (const auto& [fixed, english] : kFixedWordGlosses)
        if (fixed == word) return english;
    return {};
}

}  // namespace cvnclient
