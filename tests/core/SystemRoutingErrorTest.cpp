/*
 * Fixes the SystemRoutingError enumeration: each case's integer value in declaration order, its
 * name, and the exact sentence from sentence(). It also checks that SystemRoutingException reports
 * that sentence through what() and the case through error(). A second test checks that equality
 * holds only between identical cases and that std::hash gives the same result for a case built
 * from its integer.
 */
#include "core/SystemRoutingError.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace talvo {
namespace {

struct SentenceCase {
    SystemRoutingError error;
    int index;
    std::string name;
    std::string sentence;
};

// There are seven cases indexed 0 to 6. The sentences are compared byte for byte, so any change of
// wording must be made here as well.
const SentenceCase sentenceCases[] = {
    {SystemRoutingError::application, 0, "application",
     "未找到完整的 Talvo IP 或 Microsoft Edge。请确认它们已放入\xE2\x80\x9C应用程序\xE2\x80\x9D，再重新启用。"},
    {SystemRoutingError::policy, 1, "policy", "软件连接配置无效；原连接保持不变。"},
    {SystemRoutingError::ownership, 2, "ownership", "系统连接组件的归属或文件状态不符；未覆盖未知配置。"},
    {SystemRoutingError::signature, 3, "signature",
     "安装包身份或完整性检查未通过。请联系服务方获取完整版本；原连接未改动。"},
    {SystemRoutingError::recovery, 4, "recovery", "上次软件连接设置尚未完成，请先恢复；接入码和浏览器配置已保留。"},
    {SystemRoutingError::networkConflict, 5, "networkConflict",
     "已有网络工具或地址占用了软件连接范围，请先核对原设置。本程序未接管或覆盖它们。"},
    {SystemRoutingError::unavailable, 6, "unavailable", "系统连接组件尚未就绪或无法确认身份；原浏览器连接没有改动。"},
};

TEST(SystemRoutingError, EveryCaseHasItsSentenceInDeclarationOrder) {
    for (const auto& c : sentenceCases) {
        // Casting to int pins the declaration order, so adding or reordering cases changes these
        // indices.
        EXPECT_EQ(static_cast<int>(c.error), c.index);
        EXPECT_EQ(sentence(c.error), c.sentence) << c.index;
        EXPECT_EQ(name(c.error), c.name);
        const SystemRoutingException thrown(c.error);
        EXPECT_EQ(thrown.what(), c.sentence) << c.index;
        EXPECT_EQ(thrown.error(), c.error);
    }
}

TEST(SystemRoutingError, EqualsOnlyItsOwnCaseAndHashesAlike) {
    const std::hash<SystemRoutingError> hash;
    for (const auto& left : sentenceCases) {
        for (const auto& right : sentenceCases) {
            EXPECT_EQ(left.error == right.error, left.index == right.index);
        }
        // Building the enum from the row's integer must hash exactly like the named case.
        EXPECT_EQ(hash(left.error), hash(SystemRoutingError(left.index)));
    }
}

}  // namespace
}  // namespace talvo
