// The store's statements, parameters and error texts, against a scripted
// stand-in for the database: every statement is recorded, and statements
// whose text contains a chosen fragment fail.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "pkg/persist/sql/sql_persist.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::persist::sql {
namespace {

using persist::testing::Note;

// State shared by a test, its dialect and the connections that dialect opens. It is held by
// shared_ptr, so a test can still read it while the store owns the connection. The mutex guards it
// against connections used from several threads.
struct Script {
  std::mutex mu;
  std::vector<std::string> log;        // every statement run, in order
  std::vector<std::string> fail_when;  // a statement containing one of these fails with "boom"
  std::vector<std::string> rows;       // what every query answers
  std::vector<Param> last_params;
};

class ScriptedConn final : public Conn {
 public:
  explicit ScriptedConn(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  // Run takes and releases the mutex itself, so the lock for reading the rows comes after it.
  // Holding the lock across the call would deadlock, since std::mutex is not recursive.
  Result<std::vector<std::string>> Query(std::string_view sql, const std::vector<Param>& params) override {
    if (auto st = Run(sql, params); !st) return zarvo::base::Fail(st.error());
    std::lock_guard lock(s_->mu);
    return s_->rows;
  }
  Status Exec(std::string_view sql, const std::vector<Param>& params) override { return Run(sql, params); }
  // A scripted failure is thus a failed statement on a connection that still reports itself as
  // working.
  bool Broken() const override { return false; }

 private:
  Status Run(std::string_view sql, const std::vector<Param>& params) {
    std::lock_guard lock(s_->mu);
    // Logged before the failure check, so a statement that fails is in the log too; the rollback
    // test relies on this to see its "UPSERT".
    s_->log.emplace_back(sql);
    // Overwritten by each statement, also by one without parameters, so a test must look before
    // the next statement runs.
    s_->last_params = params;
    for (const auto& f : s_->fail_when) {
      if (sql.find(f) != std::string_view::npos) return zarvo::base::Fail("boom");
    }
    return {};
  }
  std::shared_ptr<Script> s_;
};

class ScriptedDialect final : public Dialect {
 public:
  explicit ScriptedDialect(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::vector<std::string> CreateSchemaSQL() const override { return {"CREATE docs", "CREATE append"}; }
  std::string_view DriverName() const override { return "scripted"; }
  std::string Placeholder(int n) const override { return "$" + std::to_string(n); }
  std::string UpsertDocsSQL() const override { return "UPSERT"; }
  Result<std::unique_ptr<Conn>> Connect(const ConnectParams&) const override {
    // Every connection gets the same script, which puts the statements of all of them into one
    // log.
    return std::unique_ptr<Conn>(std::make_unique<ScriptedConn>(s_));
  }

 private:
  std::shared_ptr<Script> s_;
};

class SQLStoreTest : public ::testing::Test {
 protected:
  // Opens a store with no failures scripted yet. A failed open is recorded without ending the test
  // and gives null, so callers assert on the result before using it.
  std::shared_ptr<Persist> Open() {
    auto store =
        NewSQLPersist(std::make_shared<ScriptedDialect>(script_), {.Prefix = "user", .Endpoint = "127.0.0.1:5432"});
    EXPECT_TRUE(store) << store.error().Text();
    std::lock_guard lock(script_->mu);
    // Opening has already logged the ping and the schema statements; clearing them lets tests
    // compare the log with their own statements alone.
    script_->log.clear();
    return store ? *store : nullptr;
  }
  void FailWhen(std::vector<std::string> fragments) { script_->fail_when = std::move(fragments); }
  std::vector<std::string> Log() {
    std::lock_guard lock(script_->mu);
    return script_->log;
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

TEST_F(SQLStoreTest, OpenPingsThenCreatesTheSchema) {
  ASSERT_TRUE(NewSQLPersist(std::make_shared<ScriptedDialect>(script_), {.Prefix = "p", .Endpoint = "127.0.0.1:1"}));
  EXPECT_EQ(Log(), (std::vector<std::string>{"SELECT 1", "CREATE docs", "CREATE append"}));
  // The ping and "CREATE docs" still succeed here, so the error comes from the second schema
  // statement and must name the schema step, not the ping.
  FailWhen({"CREATE append"});
  auto failed = NewSQLPersist(std::make_shared<ScriptedDialect>(script_), {.Prefix = "p", .Endpoint = "127.0.0.1:1"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "persist: sql schema (scripted): boom");
}

TEST_F(SQLStoreTest, WritesCarryTheNamespaceAndDeletesTheSubtreePattern) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Save("a_b", Note{"<x>", 1}));
  ASSERT_EQ(script_->last_params.size(), 4u);
  EXPECT_EQ(script_->last_params[0].value, "user");
  EXPECT_EQ(script_->last_params[1].value, "a_b");
  EXPECT_EQ(script_->last_params[2].value, R"({"title":"\u003cx\u003e","count":1})");
  EXPECT_EQ(script_->last_params[3].kind, Param::Kind::kTimeUTC);
  ASSERT_TRUE(store->Delete("a_b"));
  // Delete runs two statements, first for documents and then for appends, so these parameters are
  // those of the second. Index 2 is its LIKE pattern, with the "_" of "a_b" escaped.
  EXPECT_EQ(script_->last_params[2].value, "a!_b/%");
  EXPECT_EQ(Log(), (std::vector<std::string>{"UPSERT", DeleteDocsSQL(ScriptedDialect(script_)),
                                             DeleteAppendSQL(ScriptedDialect(script_))}));
}

TEST_F(SQLStoreTest, FailuresNameTheOperationAndTheDocument) {
  auto store = Open();
  ASSERT_TRUE(store);
  Note n;
  struct Case {
    std::vector<std::string> fail_when;
    std::function<Status()> op;
    std::string want;
  };
  // Each fragment is long enough to hit one statement: "SELECT value" fails a load but not a list,
  // which starts with "SELECT name". In the "persist_append" delete case the delete from
  // persist_docs has already succeeded, which is why the text can name the second step.
  const Case cases[] = {
      {{"UPSERT"}, [&] { return store->Save("d", Note{}); }, "persist: sql upsert \"d\": boom"},
      {{"SELECT value"}, [&] { return store->Load("d", n); }, "persist: sql load \"d\": boom"},
      {{"DELETE FROM persist_docs"}, [&] { return store->Delete("d"); }, "persist: sql delete \"d\": boom"},
      {{"DELETE FROM persist_append"}, [&] { return store->Delete("d"); }, "persist: sql delete append \"d\": boom"},
      {{"INSERT INTO persist_append"},
       [&] { return As<Appender>(store)->Append("d", "x"); },
       "persist: sql append \"d\": boom"},
      {{"SELECT name"},
       [&]() -> Status {
         auto names = As<Lister>(store)->List("p");
         return names ? Status{} : Status(std::unexpected(names.error()));
       },
       "persist: sql list \"p\": boom"},
      {{"BEGIN"}, [&] { return SaveAll(*store, {Doc::Of("d", n)}); }, "persist: sql begin tx: boom"},
      {{"COMMIT"}, [&] { return SaveAll(*store, {Doc::Of("d", n)}); }, "persist: sql commit save-all: boom"},
  };
  for (const auto& c : cases) {
    // Replaces the fragments of the case before, so the cases can share one store without their
    // failures adding up.
    FailWhen(c.fail_when);
    Status st = c.op();
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

TEST_F(SQLStoreTest, ABatchThatFailsIsRolledBack) {
  auto store = Open();
  ASSERT_TRUE(store);
  FailWhen({"UPSERT"});
  Status st = SaveAll(*store, {Doc::Of("a", Note{}), Doc::Of("b", Note{})});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "persist: sql upsert \"a\": boom");
  // A single "UPSERT" shows that the batch stops at "a" and never tries "b". The error returned is
  // that of the failed upsert, although a ROLLBACK runs after it.
  EXPECT_EQ(Log(), (std::vector<std::string>{"BEGIN", "UPSERT", "ROLLBACK"}));
}

TEST_F(SQLStoreTest, UndecodableDocumentsNameTheDocument) {
  auto store = Open();
  ASSERT_TRUE(store);
  // Set after Open, since these rows answer every query, the ping included.
  script_->rows = {"not json"};
  Note n;
  Status st = store->Load("d", n);
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix; what follows is the decoder's own wording and is
  // left open.
  EXPECT_EQ(st.error().Text().rfind("persist: decode \"d\": ", 0), 0u) << st.error().Text();
}

TEST_F(SQLStoreTest, AClosedStoreFailsCleanly) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(As<Closer>(store)->Close());
  Note n;
  // Nothing is scripted to fail, so this error has to come from the closed store and not from the
  // connection.
  Status st = store->Load("d", n);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "persist: sql load \"d\": sql: database is closed");
}

}  // namespace
}  // namespace quillnest::persist::sql
