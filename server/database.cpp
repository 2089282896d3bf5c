/*
 * Wraps one SQLite connection behind named operations. Each statement's text sits in kSql at its
 * Kind's index; it is prepared on first use and cached in statements_ until Close finalizes it.
 * Every operation builds a temporary Binder that binds values to the parameters in order, runs the
 * statement and, when destroyed at the end of the expression, resets it. Failures are recorded in
 * lastFailure_ by Failed or Exec, and Atomically brackets a caller's writes in one transaction.
 */
#include "server/database.h"

#include <sqlite3.h>

#include <iterator>

namespace lumo::server {
namespace {

// Indexed by Database::Kind.
constexpr const char* kSql[] = {
    "SELECT uid,pwd,nickname,lastRegTime,physicalMac,mac,ip,networks FROM peers",
    "SELECT name,owner,needApproval,locked,admins,members,blacks FROM networks",
    // The time is bound as a number, as the column's text affinity stores it
    // as text anyway; the logged statement then shows it without quotes.
    "INSERT INTO peers (uid,pwd,nickname,lastRegTime,physicalMac,mac,ip,networks) "
    "VALUES ('', '', ?, ?, ?, ?, ?, '')",
    "UPDATE peers SET nickname=? WHERE ip=?",
    "UPDATE peers SET lastRegTime=? WHERE ip=?",
    "UPDATE peers SET networks=? WHERE ip=?",
    "INSERT INTO networks (name,owner,needApproval,locked,admins,members,blacks) "
    "VALUES (?,?,?,?,?,?,?)",
    "UPDATE networks SET needApproval=?,locked=?,admins=?,blacks=? WHERE name=?",
    "UPDATE networks SET members=? WHERE name=?",
    "UPDATE networks SET members=?, admins=? WHERE name=?",
    "DELETE FROM networks WHERE name=?",
    "SELECT ip,nickname FROM nicknames WHERE ip=? AND owner=?",
    "UPDATE nicknames SET nickname=? WHERE ip=? AND owner=?",
    "INSERT INTO nicknames (nickname,ip,owner) VALUES (?,?,?)",
    "SELECT owner,ip,nickname FROM nicknames ORDER BY rowid",
};

// These CREATE TABLE statements lack IF NOT EXISTS, so on an existing file they fail; CreateTables
// ignores the results, leaving existing tables as they are and the error text in lastFailure_.
constexpr const char* kCreateTables[] = {
    "CREATE TABLE peers (uid TEXT, pwd TEXT, nickname TEXT, lastRegTime TEXT, "
    "physicalMac TEXT, mac TEXT, ip TEXT, networks TEXT)",
    "CREATE TABLE networks (name TEXT, owner TEXT, needApproval INTEGER, locked INTEGER, "
    "admins TEXT, members TEXT, blacks TEXT)",
    "CREATE TABLE nicknames (owner TEXT, ip TEXT, nickname TEXT)",
    // A given name is found by its pair without reading the whole table.
    "CREATE INDEX IF NOT EXISTS nicknames_owner_ip ON nicknames (owner, ip)",
};

// A writer waits this long for another connection's lock before its
// statement fails.
constexpr int kBusyTimeoutMs = 1000;

// sqlite3_column_text returns null for a NULL column, read as empty text; the length comes from
// sqlite3_column_bytes after that call, so text holding a NUL byte is kept whole.
std::string ColumnText(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace

// Binds the values of one run of a prepared statement in order, runs it, and
// leaves the statement reset with no value bound.
class Database::Binder {
public:
    // stmt_ is null when no connection is open or preparing failed; every bind then does nothing
    // and Run or Rows report the failure.
    Binder(Database& db, Kind kind) : db_(db), stmt_(db.Prepared(kind)) {}
    // Resetting lets the cached statement run again; clearing drops the SQLITE_STATIC bindings,
    // which point into the caller's strings and would dangle once this full expression ends.
    ~Binder() {
        if (!stmt_) return;
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Binder(const Binder&) = delete;
    Binder& operator=(const Binder&) = delete;

    Binder& Text(std::string_view value) {
        // A null pointer would bind NULL; empty text must stay empty text.
        const char* data = value.data() ? value.data() : "";
        // Parameters are numbered from 1, hence the pre-increment; after one failed bind the rest
        // are skipped and Run reports the failure.
        if (stmt_ && ok_)
            ok_ = sqlite3_bind_text(stmt_, ++index_, data, static_cast<int>(value.size()),
                                    SQLITE_STATIC) == SQLITE_OK;
        return *this;
    }
    Binder& Int(int64_t value) {
        if (stmt_ && ok_) ok_ = sqlite3_bind_int64(stmt_, ++index_, value) == SQLITE_OK;
        return *this;
    }

    bool Run(std::string* sql = nullptr) {
        if (!stmt_ || !ok_) return db_.Failed();
        // The expanded text is copied into *sql before sqlite3_free releases it; when expansion
        // yields null, the statement text with its ? marks is used instead.
        if (sql) {
            char* text = sqlite3_expanded_sql(stmt_);
            *sql = text ? text : sqlite3_sql(stmt_);
            sqlite3_free(text);
        }
        // A change ends with SQLITE_DONE; any other result, a row included, records the error and
        // gives false, as Failed always returns false.
        return sqlite3_step(stmt_) == SQLITE_DONE || db_.Failed();
    }

    template <typename Row>
    bool Rows(Row row) {
        if (!stmt_ || !ok_) return db_.Failed();
        // Rows already handed to row stay delivered when a later step fails; the caller then sees
        // false after a partial load.
        for (;;) {
            int rc = sqlite3_step(stmt_);
            if (rc == SQLITE_DONE) return true;
            if (rc != SQLITE_ROW) return db_.Failed();
            row(stmt_);
        }
    }

private:
    Database& db_;
    sqlite3_stmt* stmt_;
    int index_ = 0;
    bool ok_ = true;
};

Database::~Database() { Close(); }

bool Database::Open(const std::string& path) {
    // Closing first finalizes statements prepared on an earlier connection, so reopening starts
    // with an empty cache.
    Close();
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr);
    if (rc != SQLITE_OK) {
        // SQLite may hand back a handle even when opening failed; its message is kept before
        // closing it, otherwise the generic text for the code. With db_ null, ErrorMessage returns
        // openError_.
        openError_ = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    Exec("PRAGMA journal_mode=WAL");
    return true;
}

void Database::Close() {
    // Statements are finalized before the connection closes, because sqlite3_close will not close
    // while any remain; finalizing a null entry does nothing.
    for (auto& stmt : statements_) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

void Database::CreateTables() {
    for (const char* sql : kCreateTables) Exec(sql);
}

std::string Database::ErrorMessage() const { return db_ ? sqlite3_errmsg(db_) : openError_; }

bool Database::Exec(const char* sql) {
    if (!db_) return Failed();
    char* error = nullptr;
    // The error text sqlite3_exec allocates must be released with sqlite3_free, which accepts
    // null.
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) lastFailure_ = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    return rc == SQLITE_OK;
}

bool Database::Failed() {
    lastFailure_ = ErrorMessage();
    return false;
}

sqlite3_stmt* Database::Prepared(Kind kind) {
    static_assert(std::size(kSql) == kKindCount);
    sqlite3_stmt*& stmt = statements_[kind];
    // On failure, such as a missing table, sqlite3_prepare_v2 leaves stmt null, so preparing is
    // tried again at the next call.
    if (!stmt && db_) sqlite3_prepare_v2(db_, kSql[kind], -1, &stmt, nullptr);
    return stmt;
}

bool Database::LoadPeers(const std::function<void(const PeerRow&)>& row) {
    return Binder(*this, kSelectPeers).Rows([&](sqlite3_stmt* s) {
        row({ColumnText(s, 0), ColumnText(s, 1), ColumnText(s, 2), ColumnText(s, 3),
             ColumnText(s, 4), ColumnText(s, 5), ColumnText(s, 6), ColumnText(s, 7)});
    });
}

bool Database::LoadNetworks(const std::function<void(const NetworkRow&)>& row) {
    return Binder(*this, kSelectNetworks).Rows([&](sqlite3_stmt* s) {
        row({ColumnText(s, 0), ColumnText(s, 1), sqlite3_column_int64(s, 2),
             sqlite3_column_int64(s, 3), ColumnText(s, 4), ColumnText(s, 5), ColumnText(s, 6)});
    });
}

// Values bind in placeholder order: nickname, the time as an integer, physicalMac, mac, ip; the
// statement itself stores uid, pwd and networks as empty text.
bool Database::InsertPeer(std::string_view nickname, int64_t lastRegTime,
                          std::string_view physicalMac, std::string_view mac, std::string_view ip,
                          std::string* sql) {
    return Binder(*this, kInsertPeer)
        .Text(nickname)
        .Int(lastRegTime)
        .Text(physicalMac)
        .Text(mac)
        .Text(ip)
        .Run(sql);
}

bool Database::UpdatePeerNickname(std::string_view ip, std::string_view nickname) {
    return Binder(*this, kUpdatePeerNickname).Text(nickname).Text(ip).Run();
}

bool Database::UpdatePeerLastRegTime(std::string_view ip, int64_t lastRegTime) {
    // Here the time is bound as text, 1700000000 becoming "1700000000"; the std::to_string
    // temporary lives until the full expression ends, after Run and the reset.
    return Binder(*this, kUpdatePeerLastRegTime).Text(std::to_string(lastRegTime)).Text(ip).Run();
}

bool Database::UpdatePeerNetworks(std::string_view ip, std::string_view networks) {
    return Binder(*this, kUpdatePeerNetworks).Text(networks).Text(ip).Run();
}

bool Database::InsertNetwork(std::string_view name, std::string_view owner, int64_t needApproval,
                             int64_t locked, std::string_view admins, std::string_view members,
                             std::string_view blacks) {
    return Binder(*this, kInsertNetwork)
        .Text(name)
        .Text(owner)
        .Int(needApproval)
        .Int(locked)
        .Text(admins)
        .Text(members)
        .Text(blacks)
        .Run();
}

bool Database::UpdateNetworkSettings(std::string_view name, int64_t needApproval, int64_t locked,
                                     std::string_view admins, std::string_view blacks,
                                     std::string* sql) {
    return Binder(*this, kUpdateNetworkSettings)
        .Int(needApproval)
        .Int(locked)
        .Text(admins)
        .Text(blacks)
        .Text(name)
        .Run(sql);
}

bool Database::UpdateNetworkMembers(std::string_view name, std::string_view members) {
    return Binder(*this, kUpdateNetworkMembers).Text(members).Text(name).Run();
}

bool Database::UpdateNetworkMembersAdmins(std::string_view name, std::string_view members,
                                          std::string_view admins) {
    return Binder(*this, kUpdateNetworkMembersAdmins).Text(members).Text(admins).Text(name).Run();
}

bool Database::DeleteNetwork(std::string_view name) {
    return Binder(*this, kDeleteNetwork).Text(name).Run();
}

bool Database::StoreNickname(std::string_view owner, std::string_view ip,
                             std::string_view nickname) {
    // Looks up the pair first, then updates or inserts, so a new pair adds a row and a known pair
    // changes it; if the lookup fails nothing is written.
    bool found = false;
    // The lookup's Binder is destroyed at the end of this condition, resetting its statement
    // before the next runs; ip binds before owner to match the WHERE clause.
    if (!Binder(*this, kSelectNickname).Text(ip).Text(owner).Rows([&](sqlite3_stmt*) {
            found = true;
        }))
        return false;
    if (found) return Binder(*this, kUpdateNickname).Text(nickname).Text(ip).Text(owner).Run();
    return Binder(*this, kInsertNickname).Text(nickname).Text(ip).Text(owner).Run();
}

bool Database::LoadNicknames(
    const std::function<void(const std::string& owner, const std::string& ip,
                             const std::string& nickname)>& row) {
    return Binder(*this, kSelectAllNicknames).Rows([&](sqlite3_stmt* s) {
        row(ColumnText(s, 0), ColumnText(s, 1), ColumnText(s, 2));
    });
}

bool Database::Atomically(const std::function<bool()>& writes) {
    // IMMEDIATE takes the write lock at the start, so waiting for another connection happens here,
    // within the busy timeout, before any write; with no connection Exec fails and nothing runs.
    if (!Exec("BEGIN IMMEDIATE")) return false;
    if (writes() && Exec("COMMIT")) return true;
    // Keep why it failed, not the outcome of the rollback.
    const std::string failure = lastFailure_;
    Exec("ROLLBACK");
    lastFailure_ = failure;
    return false;
}

}  // namespace lumo::server
