#pragma once

// The server's persistent state in one SQLite file: accounts, bearer tokens (only
// their hashes), groups and their members, who may see whose presence, and the
// frames kept for users who were offline.

#include "server_database.h"
#include "wal_checkpoints.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct UserRecord {
    std::string id;
    std::string username;
    std::string passwordHash;
    std::optional<std::string> publicKey;
    std::optional<std::string> avatarUrl;
    std::optional<int64_t> lastSeen; // whole seconds since the epoch
};

struct GroupRecord {
    std::string id;
    std::string name;
    std::string ownerId;
    std::vector<std::string> members; // in the order they joined
    std::optional<std::string> avatarUrl;
};

class Storage {
public:
    explicit Storage(const std::string& path);

    // False when the user name is taken.
    bool createUser(const UserRecord& user);
    std::optional<UserRecord> userById(const std::string& id);
    std::optional<UserRecord> userByName(const std::string& username);
    bool userExists(const std::string& id);
    void setPublicKey(const std::string& userId, const std::string& key);
    void setAvatar(const std::string& userId, const std::string& url);
    void setLastSeen(const std::string& userId, int64_t seconds);

    void addToken(const std::string& tokenHash, const std::string& userId);
    std::optional<std::string> userForToken(const std::string& tokenHash);

    void createGroup(const GroupRecord& group);
    std::optional<GroupRecord> groupById(const std::string& id);
    std::vector<GroupRecord> groupsOf(const std::string& userId);
    bool groupExists(const std::string& id);
    bool isMember(const std::string& groupId, const std::string& userId);
    std::vector<std::string> membersOf(const std::string& groupId);
    // False when the user was not a member. A group left by its last member is deleted.
    bool removeMember(const std::string& groupId, const std::string& userId);

    // Presence: a user's online state is shown to those they have sent a chat message
    // to, and to the members of groups they have taken part in (made, or written to).
    // Each returns true when the fact is new.
    bool grantPresence(const std::string& owner, const std::string& viewer);
    bool addParticipant(const std::string& groupId, const std::string& userId);
    bool participates(const std::string& groupId, const std::string& userId);
    // Who may see the owner's presence; whose presence the viewer may see.
    std::set<std::string> viewersOf(const std::string& owner);
    std::set<std::string> visibleTo(const std::string& viewer);
    bool mayView(const std::string& viewer, const std::string& owner);

    // How much is kept for a user: frames and bytes.
    struct KeptTally {
        int64_t frames = 0;
        int64_t bytes = 0;
    };
    KeptTally keptTally(const std::string& userId);

    // Frames kept for their addressee until the addressee's client has stored them.
    // Keeping and forgetting share one transaction per batch (one turn of the hub), ended
    // by commitKept(); any other write ends the batch first, so accounts and groups never
    // wait on it and never fail with it. A batch that fails keeps nothing.
    struct KeptFrame {
        int64_t seq = 0; // increasing in the order frames were kept
        std::string frame;
    };
    // The new frame's number. Throws when it cannot be kept; the batch has failed then.
    // A frame given its number earlier by nextSeq() is kept under that number.
    int64_t keepFrame(const std::string& userId, const std::string& frame, int64_t seq = 0);
    // A number for a frame that may be kept later, or never (it is carried to its
    // addressee, who acknowledges it first). Numbers never come again, across restarts
    // too: they are reserved in blocks, the reservation written within the batch, so a
    // number may go out once the batch is committed. Throws when the batch has failed.
    int64_t nextSeq();
    static constexpr int64_t kSeqBlock = 65536;
    // Forgets the user's kept frames up to `seq`, within the batch.
    void forgetKept(const std::string& userId, int64_t seq);
    // Ends the batch: false when it failed (nothing of it is kept). A new batch starts
    // with the next keepFrame().
    bool commitKept();
    // Whether the batch has writes waiting for commitKept().
    bool keptBatchOpen() const { return m_keptOpen; }
    // The user's kept frames after `afterSeq`, oldest first: at most `maxFrames`, and
    // no more than `maxBytes` of frame text past the first.
    std::vector<KeptFrame> keptPage(const std::string& userId, int64_t afterSeq, int maxFrames,
                                    size_t maxBytes);
    bool hasKept(const std::string& userId);

private:
    ServerStatement& statement(const char* sql);
    // Before a write of its own: the open batch of kept frames is ended first.
    ServerStatement& writeStatement(const char* sql);
    void endKeptBatch();
    void failKeptBatch();
    std::optional<UserRecord> readUser(ServerStatement& st);

    ServerDatabase m_db;
    std::unique_ptr<WalCheckpoints> m_checkpoints; // before the connection closes
    std::map<const char*, std::unique_ptr<ServerStatement>> m_statements;
    // Tallies read once per user and kept up to date here; a change to the kept
    // frames that does not go through this class must drop the user's entry.
    std::map<std::string, KeptTally> m_keptTallies;
    bool m_keptOpen = false;   // a batch transaction is open
    bool m_keptFailed = false; // the batch failed; it keeps nothing until commitKept()
    int64_t m_lastSeq = -1;    // the last number given (-1: not read yet)
    int64_t m_reservedSeq = 0; // numbers up to this one are reserved on disk
};
