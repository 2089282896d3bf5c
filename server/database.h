// The server's SQLite store: one connection, one prepared statement per kind
// of change, every value bound as a parameter so that any text is stored
// unchanged and no value can alter a statement.
//
// Memory is the working copy, loaded at start-up; every change is written
// first and applied to memory only when the write succeeded, so that what the
// server has answered as done is on disk. The file is in WAL mode, so a reader
// (an operator's sqlite3 shell) never makes a write of the server fail, and
// each committed change survives a crash of the process.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace lumo::server {

class Database {
public:
    Database() = default;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens or creates the file. False when it cannot; every later call then
    // fails quietly and ErrorMessage() tells why.
    bool Open(const std::string& path);
    void Close();
    // Creates the three tables and the index of given names; an existing
    // table or index is left as it is.
    void CreateTables();
    std::string ErrorMessage() const;
    // Why the last failed statement failed.
    const std::string& LastFailure() const { return lastFailure_; }

    // Rows as stored; a NULL column reads as empty text.
    struct PeerRow {
        std::string uid, pwd, nickname, lastRegTime, physicalMac, mac, ip, networks;
    };
    struct NetworkRow {
        std::string name, owner;
        int64_t needApproval = 0, locked = 0;
        std::string admins, members, blacks;
    };
    bool LoadPeers(const std::function<void(const PeerRow&)>& row);
    bool LoadNetworks(const std::function<void(const NetworkRow&)>& row);
    // Every given name, in the order the rows were stored.
    bool LoadNicknames(const std::function<void(const std::string& owner, const std::string& ip,
                                                const std::string& nickname)>& row);

    // The changes. Where a caller logs the statement, `sql` receives its text
    // with the values in place, as SQL literals.
    bool InsertPeer(std::string_view nickname, int64_t lastRegTime, std::string_view physicalMac,
                    std::string_view mac, std::string_view ip, std::string* sql);
    bool UpdatePeerNickname(std::string_view ip, std::string_view nickname);
    bool UpdatePeerLastRegTime(std::string_view ip, int64_t lastRegTime);
    bool UpdatePeerNetworks(std::string_view ip, std::string_view networks);
    bool InsertNetwork(std::string_view name, std::string_view owner, int64_t needApproval,
                       int64_t locked, std::string_view admins, std::string_view members,
                       std::string_view blacks);
    bool UpdateNetworkSettings(std::string_view name, int64_t needApproval, int64_t locked,
                               std::string_view admins, std::string_view blacks,
                               std::string* sql);
    bool UpdateNetworkMembers(std::string_view name, std::string_view members);
    bool UpdateNetworkMembersAdmins(std::string_view name, std::string_view members,
                                    std::string_view admins);
    bool DeleteNetwork(std::string_view name);

    // Sets the name that `owner` gives to `ip`: one row per pair.
    bool StoreNickname(std::string_view owner, std::string_view ip, std::string_view nickname);

    // Runs the writes of one command as one transaction: true when every
    // write and the commit succeeded; otherwise the file is left as it was.
    // Without an open connection nothing is written and the result is false.
    bool Atomically(const std::function<bool()>& writes);

private:
    enum Kind {
        kSelectPeers,
        kSelectNetworks,
        kInsertPeer,
        kUpdatePeerNickname,
        kUpdatePeerLastRegTime,
        kUpdatePeerNetworks,
        kInsertNetwork,
        kUpdateNetworkSettings,
        kUpdateNetworkMembers,
        kUpdateNetworkMembersAdmins,
        kDeleteNetwork,
        kSelectNickname,
        kUpdateNickname,
        kInsertNickname,
        kSelectAllNicknames,
        kKindCount,
    };
    class Binder;

    // The prepared statement, prepared at first use (the tables must exist).
    sqlite3_stmt* Prepared(Kind kind);
    bool Exec(const char* sql);
    // Keeps the connection's error text as the last failure; returns false.
    bool Failed();

    sqlite3* db_ = nullptr;
    std::string openError_;  // why Open failed, while db_ is null
    std::string lastFailure_;
    std::array<sqlite3_stmt*, kKindCount> statements_{};
};

}  // namespace lumo::server
