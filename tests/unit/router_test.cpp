#include <QSignalSpy>

#include <gtest/gtest.h>

#include "ui/router.h"

using namespace norvane;

namespace {

class RouterTest : public ::testing::Test
{
protected:
    Router router{nullptr};
};

TEST_F(RouterTest, OpensAtHomeWithEveryBranchAtItsRoot)
{
    EXPECT_EQ(router.location(), QStringLiteral("/home"));
    EXPECT_EQ(router.currentBranch(), 0);
    EXPECT_FALSE(router.showingError());
    EXPECT_FALSE(router.canPop());
    for (int i = 0; i < Router::branchCount; ++i)
        EXPECT_EQ(router.branchStack(i), QStringList{Router::branchRoot(i)});
}

TEST_F(RouterTest, ReselectingTheCurrentBranchReturnsItToItsRoot)
{
    router.go(QStringLiteral("/settings"));
    router.push(QStringLiteral("/settings/about"));
    EXPECT_EQ(router.location(), QStringLiteral("/settings/about"));
    EXPECT_TRUE(router.canPop());

    router.selectBranch(3);
    EXPECT_EQ(router.location(), QStringLiteral("/settings"));
    EXPECT_EQ(router.branchStack(3), QStringList{QStringLiteral("/settings")});
}

TEST_F(RouterTest, EachBranchKeepsItsHistoryWhileAnotherIsShown)
{
    router.go(QStringLiteral("/settings/about"));
    EXPECT_EQ(router.branchStack(3), (QStringList{QStringLiteral("/settings"), QStringLiteral("/settings/about")}));

    router.selectBranch(0);
    EXPECT_EQ(router.location(), QStringLiteral("/home"));
    router.selectBranch(1);
    EXPECT_EQ(router.location(), QStringLiteral("/proxies"));

    router.selectBranch(3);
    EXPECT_EQ(router.location(), QStringLiteral("/settings/about"));
    router.pop();
    EXPECT_EQ(router.location(), QStringLiteral("/settings"));
    router.pop(); // nothing below a branch's root
    EXPECT_EQ(router.location(), QStringLiteral("/settings"));
}

TEST_F(RouterTest, UnknownLocationShowsTheErrorPageAndLeavesTheBranchesAlone)
{
    router.go(QStringLiteral("/settings/about"));
    QSignalSpy stackChanges(&router, &Router::branchStackChanged);

    router.go(QStringLiteral("/nowhere"));
    EXPECT_TRUE(router.showingError());
    EXPECT_EQ(router.errorLocation(), QStringLiteral("/nowhere"));
    EXPECT_EQ(router.location(), QStringLiteral("/nowhere"));
    EXPECT_FALSE(router.canPop());
    EXPECT_EQ(stackChanges.count(), 0);

    // The error page's way out.
    router.go(QStringLiteral("/home"));
    EXPECT_FALSE(router.showingError());
    EXPECT_EQ(router.location(), QStringLiteral("/home"));
    // Selecting the branch that was current before the error does not reset it.
    router.go(QStringLiteral("/settings/nope"));
    router.selectBranch(3);
    EXPECT_FALSE(router.showingError());
    EXPECT_EQ(router.location(), QStringLiteral("/settings/about"));
}

TEST_F(RouterTest, MatchesPathsExactly)
{
    const struct
    {
        const char *location;
        int branch;
    } cases[] = {
        {"/home", 0},
        {"/home/", 0},
        {"/profiles?from=link", 2},
        {"/settings/about#top", 3},
        {"/Home", -1},
        {"home", -1},
        {"/", -1},
        {"", -1},
        {"/settings/about/more", -1},
        {"/about", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Router::branchOf(QString::fromLatin1(c.location)), c.branch) << c.location;
}

TEST_F(RouterTest, PushOutsideTheCurrentBranchActsLikeGo)
{
    router.push(QStringLiteral("/settings/about"));
    EXPECT_EQ(router.currentBranch(), 3);
    EXPECT_EQ(router.branchStack(3), (QStringList{QStringLiteral("/settings"), QStringLiteral("/settings/about")}));

    router.push(QStringLiteral("/profiles"));
    EXPECT_EQ(router.location(), QStringLiteral("/profiles"));
    EXPECT_EQ(router.branchStack(2), QStringList{QStringLiteral("/profiles")});
}

TEST_F(RouterTest, RejectsBranchIndicesOutOfRange)
{
    router.go(QStringLiteral("/proxies"));
    router.selectBranch(-1);
    router.selectBranch(Router::branchCount);
    EXPECT_EQ(router.location(), QStringLiteral("/proxies"));
    EXPECT_TRUE(router.branchStack(7).isEmpty());
}

} // namespace
