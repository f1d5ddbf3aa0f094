// The order of release versions on the table of pairs that the release tool's
// tests read as well (tests/feed/version_order_cases.tsv): leading
// dot-separated numbers compared by value, a missing number as 0, and texts
// without a leading number never older and never holding anything back.
#include "feed/version_order.h"

#include "tests/feed/shared_table.h"

#include <gtest/gtest.h>

namespace {

TEST(VersionOrderTable, ComparesAsTheSharedTableSays) {
    const std::vector<feed_testing::TableRow> rows =
        feed_testing::ReadSharedTable("version_order_cases.tsv", 4);
    ASSERT_FALSE(rows.empty());
    for (const feed_testing::TableRow& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.fields[3] == L"older" || row.fields[3] == L"not older");
        EXPECT_EQ(IsOlderVersion(row.fields[1], row.fields[2]), row.fields[3] == L"older");
    }
}

} // namespace
