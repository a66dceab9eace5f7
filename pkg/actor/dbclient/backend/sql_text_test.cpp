#include "pkg/actor/dbclient/backend/sql_text.h"

#include <gtest/gtest.h>

namespace quillnest::dbclient::backend {
namespace {

TEST(CheckSQLAllowedTest, RefusesWhatIsNotOneReadStatement) {
  struct Case {
    std::string_view text;
    std::string want;  // "ok" when allowed
  };
  const Case cases[] = {
      {"SELECT 1", "ok"},
      {"  select * from t;  ", "ok"},
      {"WITH x AS (SELECT 1) SELECT * FROM x", "ok"},
      {"SELECT(1)", "ok"},
      {"show tables", "ok"},
      {"EXPLAIN SELECT 1", "ok"},
      {"-- note\nSELECT 1", "ok"},
      {"/* a */ /* b */ SELECT 1", "ok"},
      {"", "dbclient: empty sql query"},
      {"   \n ", "dbclient: empty sql query"},
      {"-- only a comment", "dbclient: empty sql query"},
      {"/* open", "dbclient: unterminated /* */ comment"},
      {"SELECT 1; DELETE FROM t", "dbclient: multiple statements are not allowed"},
      {"SELECT ';'", "dbclient: multiple statements are not allowed"},
      {"SELECT 1;;", "dbclient: multiple statements are not allowed"},
      {"delete from t", R"(dbclient: only SELECT/WITH/SHOW/EXPLAIN statements are allowed, got "DELETE")"},
      {"/* x */ UPDATE t SET a=1", R"(dbclient: only SELECT/WITH/SHOW/EXPLAIN statements are allowed, got "UPDATE")"},
      {"SELECT * FROM t INTO OUTFILE '/tmp/x'", "dbclient: INTO OUTFILE and INTO DUMPFILE are not allowed"},
      {"select a from t into\n  dumpfile '/tmp/x'", "dbclient: INTO OUTFILE and INTO DUMPFILE are not allowed"},
  };
  for (const Case& c : cases) {
    zarvo::base::Status st = CheckSQLAllowed(c.text);
    EXPECT_EQ(st ? std::string("ok") : st.error().Text(), c.want) << c.text;
  }
}

TEST(BoundedQueryTest, SelectsAreWrappedAndOthersSentAsTheyAre) {
  EXPECT_EQ(BoundedQuery(" SELECT * FROM t LIMIT 100000 ;"),
            "SELECT * FROM (\nSELECT * FROM t LIMIT 100000\n) AS t LIMIT 501");
  EXPECT_EQ(BoundedQuery("with x as (select 1) select * from x -- tail"),
            "SELECT * FROM (\nwith x as (select 1) select * from x -- tail\n) AS t LIMIT 501");
  EXPECT_EQ(BoundedQuery("SHOW TABLES;"), "SHOW TABLES");
}

TEST(SQLPathTest, SplitsAtTheFirstDotAndQuotesEachPart) {
  const SQLPath p = SplitSQLPath("shop.orders.archive");
  EXPECT_EQ(p.database, "shop");
  EXPECT_EQ(p.table, "orders.archive");
  EXPECT_EQ(SplitSQLPath("orders").database, "");
  EXPECT_EQ(QuoteSQLIdentifiers('`', {"shop", "we`ird"}), "`shop`.`we``ird`");
  EXPECT_EQ(QuoteSQLIdentifiers('"', {"", "a\"b"}), "\"a\"\"b\"");
  EXPECT_EQ(PgIndexColumns("CREATE UNIQUE INDEX i ON public.t USING btree (a, lower(b))"), "a, lower(b)");
  EXPECT_EQ(PgIndexColumns("no parens"), "no parens");
}

TEST(FinishRowsTest, KeepsAtMostTheLimitAndCutsLongCells) {
  domain::DbRows rows;
  rows.Columns = {"v"};
  for (int i = 0; i < 600; ++i) rows.Rows.push_back({std::to_string(i)});
  rows.Rows[0][0] = std::string(600, 'x');
  FinishRows(rows);
  EXPECT_EQ(rows.Rows.size(), 500u);
  EXPECT_TRUE(rows.Truncated);
  EXPECT_EQ(rows.Rows[0][0], std::string(512, 'x') + "...(truncated)");
  domain::DbRows few;
  few.Rows = {{"a"}, {"b"}};
  FinishRows(few, 5);
  EXPECT_FALSE(few.Truncated);
}

}  // namespace
}  // namespace quillnest::dbclient::backend
