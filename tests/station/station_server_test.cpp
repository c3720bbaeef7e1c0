// The station database on a PostgreSQL server that goes away: completions
// kept in the spool and sent once it is back, nothing drawn while it is
// away, a connection found closed made again; servers that cannot be
// reached, logins and URIs refused, never a password in a message; what
// keeps a finished attempt and a counter as they are.
#include "pg_test_server.h"
#include "station/spool.h"
#include "station/station.h"
#include "station/store_postgres.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using namespace station;

::testing::Environment *const server = ::testing::AddGlobalTestEnvironment(new PostgresServer);

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/station_server_test.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        state = folder;
        setenv("XDG_STATE_HOME", state.c_str(), 1);
        uri = PostgresServer::database();
        Station station;
        ASSERT_TRUE(station.init(uri).ok());
    }
    void TearDown() override
    {
        PostgresServer::run("start");  // whatever a test left stopped
        std::filesystem::remove_all(state);
    }

    std::string state, uri;
};

AttemptStart board(const std::string &counter)
{
    AttemptStart start;
    start.path = "sim:1";
    start.image_name = "blink.hex";
    start.image_sha256 = "ab12";
    start.counter = counter;
    return start;
}

AttemptEnd ended(int exit_code)
{
    AttemptEnd end;
    end.result = exit_code == 0 ? "ok" : "transfer";
    end.exit_code = exit_code;
    end.message = "board said so";
    end.tries = 2;
    return end;
}

TEST_F(ServerTest, ALostServerKeepsCompletionsInTheSpoolAndDrawsNothingUntilItIsBack)
{
    Station station;
    ASSERT_TRUE(station.open(uri).ok());
    Counter counter;
    ASSERT_TRUE(station.init_counter("line", 1, std::nullopt, counter).ok());
    Attempt first, second;
    ASSERT_TRUE(station.begin(board("line"), first).ok());
    ASSERT_TRUE(station.begin(board("line"), second).ok());

    ASSERT_TRUE(PostgresServer::run("stop", "immediate"));
    for (const Attempt &attempt : {first, second}) {
        const Result pending = station.finish(attempt, ended(attempt.id == first.id ? 0 : 74));
        EXPECT_EQ(pending.status, Status::Pending) << pending.message;
        EXPECT_NE(pending.message.find(state + "/kestrane/spool.sqlite"), std::string::npos) << pending.message;
    }
    Attempt none;
    EXPECT_EQ(station.begin(board("line"), none).status, Status::Unreachable) << "no number without the server";
    std::size_t sent = 0;
    EXPECT_EQ(station.reachable(sent).status, Status::Unreachable);

    ASSERT_TRUE(PostgresServer::run("start"));
    // Made again at most once a RECONNECT_MS: a bounded poll, not a sleep.
    Result back;
    for (int tries = 0; tries < 100 && !(back = station.reachable(sent)).ok(); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(RECONNECT_MS / 10));
    ASSERT_TRUE(back.ok()) << back.message;
    EXPECT_EQ(sent, 2u);
    std::vector<AttemptRecord> records;
    ASSERT_TRUE(station.history({}, records).ok());
    ASSERT_EQ(records.size(), 2u) << "nothing was written while the server was away";
    EXPECT_TRUE(records[0].passed());
    EXPECT_EQ(records[0].end->tries, 2u);
    EXPECT_TRUE(records[1].serial_void());
    Attempt next;
    ASSERT_TRUE(station.begin(board("line"), next).ok());
    EXPECT_EQ(next.serial, 3u);

    // A completion the server has already (its reply lost with the
    // connection) is dropped from the spool, the record kept as it was.
    Spool spool;
    PostgresStore store;
    ASSERT_TRUE(store.open(uri, PostgresStore::Use::Write).ok());
    ASSERT_TRUE(spool.keep(store, first.id, ended(1)).ok());
    std::size_t left = 9;
    ASSERT_TRUE(station.sync(sent, left).ok());
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(left, 0u);
    ASSERT_TRUE(station.history({}, records).ok());
    EXPECT_TRUE(records[0].passed());
    ASSERT_TRUE(station.sync(sent, left).ok());
    EXPECT_EQ(sent, 0u);
}

TEST_F(ServerTest, AConnectionTheServerClosedIsMadeAgainBeforeTheNextDraw)
{
    Station station;
    ASSERT_TRUE(station.open(uri).ok());
    Counter counter;
    ASSERT_TRUE(station.init_counter("line", 1, std::nullopt, counter).ok());
    ASSERT_TRUE(PostgresServer::run("stop", "fast"));
    ASSERT_TRUE(PostgresServer::run("start"));
    Attempt attempt;
    const Result begun = station.begin(board("line"), attempt);
    ASSERT_TRUE(begun.ok()) << begun.message;
    EXPECT_EQ(attempt.serial, 1u);
    EXPECT_TRUE(station.finish(attempt, ended(0)).ok());
}

TEST_F(ServerTest, ServersNotReachedLoginsAndUrisRefusedNamingNoPassword)
{
    const std::size_t from = std::string("postgresql:///").size();
    const std::string database = uri.substr(from, uri.find('?') - from);
    ASSERT_TRUE(PostgresServer::sql(uri, "CREATE ROLE bench LOGIN PASSWORD 'right-one'"));
    struct Case {
        std::string uri;
        Status status;
        std::string said;
    };
    const Case cases[] = {
        {"postgresql://bench:s3cret-w0rd@127.0.0.1:1/" + database, Status::Unreachable, "127.0.0.1"},
        {PostgresServer::tcp(database, "bench", "s3cret-w0rd"), Status::Unreachable, "password authentication failed"},
        {PostgresServer::tcp(database, "nobody-here", "s3cret-w0rd"), Status::Unreachable, "nobody-here"},
        {"postgresql://bench:s3cret-w0rd@127.0.0.1:" + PostgresServer::port() + "/" + database + "?bogus=1",
         Status::CannotOpen, "bogus"},
        {"postgresql://bench:s3cret-w0rd%zz@localhost/x", Status::CannotOpen, "percent"},
        {PostgresServer::uri("no_such_database"), Status::Unreachable, "no_such_database"},
    };
    for (const Case &c : cases) {
        Station station;
        const Result opened = station.open(c.uri);
        EXPECT_EQ(opened.status, c.status) << c.uri << ": " << opened.message;
        EXPECT_NE(opened.message.find(c.said), std::string::npos) << opened.message;
        EXPECT_EQ(opened.message.find("s3cret"), std::string::npos) << opened.message;
    }
    Station right;
    const Result opened = right.open(PostgresServer::tcp(database, "bench", "right-one"));
    EXPECT_EQ(opened.status, Status::Failed) << "logged in, but not allowed at the tables: " << opened.message;
}

// Whoever updates them: the owner, or a station role allowed UPDATE.
TEST_F(ServerTest, AFinishedAttemptAndACounterStayAsTheyAre)
{
    Station station;
    ASSERT_TRUE(station.open(uri).ok());
    Counter counter;
    ASSERT_TRUE(station.init_counter("line", 1, 9, counter).ok());
    Attempt attempt;
    ASSERT_TRUE(station.begin(board("line"), attempt).ok());
    ASSERT_TRUE(station.finish(attempt, ended(74)).ok());
    PGconn *owner = PQconnectdb(uri.c_str());
    for (const char *rewrite : {"UPDATE attempts SET result = 'ok', exit_code = 0", "UPDATE counters SET handed_out = 0",
                                "UPDATE counters SET last = 99"}) {
        PGresult *result = PQexec(owner, rewrite);
        EXPECT_EQ(PQresultStatus(result), PGRES_FATAL_ERROR) << rewrite;
        PQclear(result);
    }
    PQfinish(owner);
    std::vector<AttemptRecord> records;
    ASSERT_TRUE(station.history({}, records).ok());
    EXPECT_TRUE(records.at(0).serial_void());
    ASSERT_TRUE(station.counter("line", counter).ok());
    EXPECT_EQ(counter.next(), 2u);
}

// Threads sharing one Station send their statements together, each its own
// transaction: a statement the server refuses (text that is not UTF-8) fails
// its own call alone, with its own message, and draws no number; the
// others draw theirs, once each and without a gap.
TEST_F(ServerTest, ThreadsSharingTripsFailAlone)
{
    const int THREADS = 8, BOARDS = 24;
    Station station;
    ASSERT_TRUE(station.open(uri).ok());
    Counter counter;
    ASSERT_TRUE(station.init_counter("line", 1, std::nullopt, counter).ok());
    std::atomic<int> passed{0}, refused{0}, wrong{0};
    std::vector<std::thread> ports;
    for (int t = 0; t < THREADS; ++t)
        ports.emplace_back([&, t] {
            for (int i = 0; i < BOARDS; ++i) {
                const bool bad = (t + i) % 3 == 0;
                AttemptStart start = board(i % 2 == 0 ? "line" : "");
                start.path = bad ? std::string("sim:\xff\xfe") : "sim:" + std::to_string(t);
                Attempt attempt;
                const Result begun = station.begin(start, attempt);
                if (bad) {
                    const bool own = begun.status == Status::Failed && begun.message.find("UTF8") != std::string::npos;
                    (own ? refused : wrong)++;
                    continue;
                }
                Result done = begun;
                if (done.ok() && !attempt.serial)
                    done = station.draw(attempt, "line", LARGEST_NUMBER, "EFM8UB11F16G-QSOP24");
                if (done.ok())
                    done = station.finish(attempt, ended(0));
                (done.ok() && attempt.serial ? passed : wrong)++;
            }
        });
    for (std::thread &port : ports)
        port.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(passed + refused, THREADS * BOARDS);
    EXPECT_EQ(refused, THREADS * BOARDS / 3);
    std::vector<Drawn> drawn;
    ASSERT_TRUE(station.drawn("line", drawn).ok());
    std::vector<std::uint64_t> numbers;
    for (const Drawn &run : drawn)
        for (std::uint64_t n = run.first; n <= run.last; ++n)
            numbers.push_back(n);
    std::sort(numbers.begin(), numbers.end());
    ASSERT_EQ(numbers.size(), std::size_t(passed));
    for (std::size_t i = 0; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i], i + 1) << "a number skipped or drawn twice";
}

}  // namespace
