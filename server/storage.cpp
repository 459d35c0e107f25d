#include "storage.h"

#include <sqlite3.h>
#include <stdexcept>

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    public_key TEXT,
    avatar_url TEXT,
    last_seen INTEGER
);
CREATE TABLE IF NOT EXISTS tokens (
    token_hash TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id)
);
CREATE TABLE IF NOT EXISTS groups (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    owner_id TEXT NOT NULL,
    avatar_url TEXT
);
CREATE TABLE IF NOT EXISTS group_members (
    group_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    PRIMARY KEY (group_id, user_id)
);
CREATE INDEX IF NOT EXISTS group_members_user ON group_members(user_id);
CREATE TABLE IF NOT EXISTS peer_pairs (
    a TEXT NOT NULL,
    b TEXT NOT NULL,
    PRIMARY KEY (a, b)
);
CREATE TABLE IF NOT EXISTS offline_frames (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    frame TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS offline_frames_user ON offline_frames(user_id, seq);
PRAGMA user_version = 1;
)sql";

// Steps once and releases the statement, so no read stays open between calls.
bool found(ServerStatement& st)
{
    const bool row = st.step();
    st.reset();
    return row;
}

constexpr const char* kUserColumns =
    "SELECT id, username, password_hash, public_key, avatar_url, last_seen FROM users ";

} // namespace

Storage::Storage(const std::string& path) : m_db(path)
{
    m_db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
    m_db.exec(kSchema);
}

ServerStatement& Storage::statement(const char* sql)
{
    auto& slot = m_statements[sql];
    if (!slot)
        slot = std::make_unique<ServerStatement>(m_db.handle(), sql);
    return slot->reset();
}

std::optional<UserRecord> Storage::readUser(ServerStatement& st)
{
    if (!st.step())
        return std::nullopt;
    UserRecord user;
    user.id = st.text(0);
    user.username = st.text(1);
    user.passwordHash = st.text(2);
    user.publicKey = st.optionalText(3);
    user.avatarUrl = st.optionalText(4);
    if (!st.isNull(5))
        user.lastSeen = st.integer(5);
    st.reset();
    return user;
}

bool Storage::createUser(const UserRecord& user)
{
    static const std::string sql =
        "INSERT OR IGNORE INTO users (id, username, password_hash, public_key) VALUES (?,?,?,?)";
    auto& st = statement(sql.c_str());
    st.bind(1, std::string_view(user.id))
        .bind(2, std::string_view(user.username))
        .bind(3, std::string_view(user.passwordHash))
        .bind(4, user.publicKey)
        .run();
    return m_db.changes() == 1;
}

std::optional<UserRecord> Storage::userById(const std::string& id)
{
    static const std::string sql = std::string(kUserColumns) + "WHERE id = ?";
    auto& st = statement(sql.c_str());
    st.bind(1, std::string_view(id));
    return readUser(st);
}

std::optional<UserRecord> Storage::userByName(const std::string& username)
{
    static const std::string sql = std::string(kUserColumns) + "WHERE username = ?";
    auto& st = statement(sql.c_str());
    st.bind(1, std::string_view(username));
    return readUser(st);
}

bool Storage::userExists(const std::string& id)
{
    auto& st = statement("SELECT 1 FROM users WHERE id = ?");
    st.bind(1, std::string_view(id));
    return found(st);
}

void Storage::setPublicKey(const std::string& userId, const std::string& key)
{
    statement("UPDATE users SET public_key = ? WHERE id = ?")
        .bind(1, std::string_view(key))
        .bind(2, std::string_view(userId))
        .run();
}

void Storage::setAvatar(const std::string& userId, const std::string& url)
{
    statement("UPDATE users SET avatar_url = ? WHERE id = ?")
        .bind(1, std::string_view(url))
        .bind(2, std::string_view(userId))
        .run();
}

void Storage::setLastSeen(const std::string& userId, int64_t seconds)
{
    statement("UPDATE users SET last_seen = ? WHERE id = ?")
        .bind(1, seconds)
        .bind(2, std::string_view(userId))
        .run();
}

void Storage::addToken(const std::string& tokenHash, const std::string& userId)
{
    statement("INSERT INTO tokens (token_hash, user_id) VALUES (?, ?)")
        .bind(1, std::string_view(tokenHash))
        .bind(2, std::string_view(userId))
        .run();
}

std::optional<std::string> Storage::userForToken(const std::string& tokenHash)
{
    auto& st = statement("SELECT user_id FROM tokens WHERE token_hash = ?");
    st.bind(1, std::string_view(tokenHash));
    if (!st.step())
        return std::nullopt;
    std::string userId = st.text(0);
    st.reset();
    return userId;
}

void Storage::createGroup(const GroupRecord& group)
{
    m_db.exec("BEGIN");
    try {
        statement("INSERT INTO groups (id, name, owner_id, avatar_url) VALUES (?, ?, ?, ?)")
            .bind(1, std::string_view(group.id))
            .bind(2, std::string_view(group.name))
            .bind(3, std::string_view(group.ownerId))
            .bind(4, group.avatarUrl)
            .run();
        for (const auto& member : group.members)
            statement("INSERT OR IGNORE INTO group_members (group_id, user_id) VALUES (?, ?)")
                .bind(1, std::string_view(group.id))
                .bind(2, std::string_view(member))
                .run();
        m_db.exec("COMMIT");
    } catch (...) {
        try {
            m_db.exec("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
}

std::optional<GroupRecord> Storage::groupById(const std::string& id)
{
    auto& st = statement("SELECT id, name, owner_id, avatar_url FROM groups WHERE id = ?");
    st.bind(1, std::string_view(id));
    if (!st.step())
        return std::nullopt;
    GroupRecord group{st.text(0), st.text(1), st.text(2), {}, st.optionalText(3)};
    st.reset();
    group.members = membersOf(id);
    return group;
}

std::vector<GroupRecord> Storage::groupsOf(const std::string& userId)
{
    std::vector<std::string> ids;
    auto& st = statement("SELECT group_id FROM group_members WHERE user_id = ? ORDER BY rowid");
    st.bind(1, std::string_view(userId));
    while (st.step())
        ids.push_back(st.text(0));
    std::vector<GroupRecord> groups;
    for (const auto& id : ids)
        if (auto group = groupById(id))
            groups.push_back(std::move(*group));
    return groups;
}

bool Storage::groupExists(const std::string& id)
{
    auto& st = statement("SELECT 1 FROM groups WHERE id = ?");
    st.bind(1, std::string_view(id));
    return found(st);
}

bool Storage::isMember(const std::string& groupId, const std::string& userId)
{
    auto& st = statement("SELECT 1 FROM group_members WHERE group_id = ? AND user_id = ?");
    st.bind(1, std::string_view(groupId)).bind(2, std::string_view(userId));
    return found(st);
}

std::vector<std::string> Storage::membersOf(const std::string& groupId)
{
    std::vector<std::string> members;
    auto& st = statement("SELECT user_id FROM group_members WHERE group_id = ? ORDER BY rowid");
    st.bind(1, std::string_view(groupId));
    while (st.step())
        members.push_back(st.text(0));
    return members;
}

bool Storage::removeMember(const std::string& groupId, const std::string& userId)
{
    statement("DELETE FROM group_members WHERE group_id = ? AND user_id = ?")
        .bind(1, std::string_view(groupId))
        .bind(2, std::string_view(userId))
        .run();
    if (m_db.changes() == 0)
        return false;
    if (membersOf(groupId).empty())
        statement("DELETE FROM groups WHERE id = ?").bind(1, std::string_view(groupId)).run();
    return true;
}

bool Storage::addPeerPair(const std::string& a, const std::string& b)
{
    const bool ordered = a < b;
    statement("INSERT OR IGNORE INTO peer_pairs (a, b) VALUES (?, ?)")
        .bind(1, std::string_view(ordered ? a : b))
        .bind(2, std::string_view(ordered ? b : a))
        .run();
    return m_db.changes() == 1;
}

std::set<std::string> Storage::peersOf(const std::string& userId)
{
    std::set<std::string> peers;
    auto& pairs = statement("SELECT b FROM peer_pairs WHERE a = ?1 UNION "
                            "SELECT a FROM peer_pairs WHERE b = ?1 UNION "
                            "SELECT other.user_id FROM group_members AS mine "
                            "JOIN group_members AS other ON other.group_id = mine.group_id "
                            "WHERE mine.user_id = ?1");
    pairs.bind(1, std::string_view(userId));
    while (pairs.step())
        peers.insert(pairs.text(0));
    peers.erase(userId);
    return peers;
}

Storage::KeptTally Storage::keptTally(const std::string& userId)
{
    if (const auto it = m_keptTallies.find(userId); it != m_keptTallies.end())
        return it->second;
    auto& st = statement(
        "SELECT count(*), coalesce(sum(length(CAST(frame AS BLOB))), 0) FROM offline_frames "
        "WHERE user_id = ?");
    st.bind(1, std::string_view(userId));
    KeptTally tally;
    if (st.step())
        tally = {st.integer(0), st.integer(1)};
    st.reset();
    m_keptTallies[userId] = tally;
    return tally;
}

void Storage::pushOffline(const std::string& userId, const std::string& frame)
{
    const KeptTally before = keptTally(userId);
    statement("INSERT INTO offline_frames (user_id, frame) VALUES (?, ?)")
        .bind(1, std::string_view(userId))
        .bind(2, std::string_view(frame))
        .run();
    m_keptTallies[userId] = {before.frames + 1, before.bytes + int64_t(frame.size())};
}

std::vector<std::string> Storage::takeOffline(const std::string& userId)
{
    std::vector<std::string> frames;
    auto& st = statement("SELECT frame FROM offline_frames WHERE user_id = ? ORDER BY seq");
    st.bind(1, std::string_view(userId));
    while (st.step())
        frames.push_back(st.text(0));
    m_keptTallies.erase(userId);
    statement("DELETE FROM offline_frames WHERE user_id = ?")
        .bind(1, std::string_view(userId))
        .run();
    return frames;
}
