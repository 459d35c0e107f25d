/*
 * Keeps the server's users, tokens, groups, presence grants and offline frames in SQLite, through
 * prepared statements cached by statement(). Offline-frame writes from nextSeq, keepFrame and
 * forgetKept share one long transaction, the kept batch, which they open and leave open.
 * commitKept closes it, and so does any other write, because writeStatement and createGroup call
 * endKeptBatch first. A failure inside the batch rolls it back, clears the cached tallies, and
 * refuses further frame writes until commitKept reports it. Presence follows presence_grants
 * together with group_members and group_participants.
 */
#include "storage.h"

#include <sqlite3.h>
#include <stdexcept>
#include <utility>

namespace {

// Every statement is IF NOT EXISTS, so the script runs on each start and leaves existing tables
// and indexes as they are.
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
-- Whose presence a user may see: the owner has sent the viewer a chat message, or
-- has taken part in a group the viewer is in.
CREATE TABLE IF NOT EXISTS presence_grants (
    owner TEXT NOT NULL,
    viewer TEXT NOT NULL,
    PRIMARY KEY (owner, viewer)
);
CREATE INDEX IF NOT EXISTS presence_grants_viewer ON presence_grants(viewer);
CREATE TABLE IF NOT EXISTS group_participants (
    group_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    PRIMARY KEY (group_id, user_id)
);
CREATE INDEX IF NOT EXISTS group_participants_user ON group_participants(user_id);
)sql";

// Version 1 counted any frame between two users, and every membership, as grounds to
// see each other; those stay as they were, so contacts keep seeing each other.
constexpr const char* kFromVersion1 = R"sql(
INSERT OR IGNORE INTO presence_grants (owner, viewer) SELECT a, b FROM peer_pairs;
INSERT OR IGNORE INTO presence_grants (owner, viewer) SELECT b, a FROM peer_pairs;
INSERT OR IGNORE INTO group_participants (group_id, user_id)
    SELECT group_id, user_id FROM group_members;
)sql";
constexpr int kSchemaVersion = 2;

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
    // foreign_keys is a per-connection setting in SQLite, so it has to be set on every open.
    m_db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
    int64_t version = 0;
    {
        // The statement is finalized when this block ends, before the transaction begins.
        ServerStatement st(m_db.handle(), "PRAGMA user_version");
        if (st.step())
            version = st.integer(0);
    }
    // Schema, upgrade and version number are written in one transaction. A new file reads version
    // 0 and only gets the tables. Version 1 also has its peer pairs and memberships copied into
    // grants and participants.
    m_db.exec("BEGIN");
    m_db.exec(kSchema);
    if (version == 1)
        m_db.exec(kFromVersion1);
    m_db.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    m_db.exec("COMMIT");
    m_checkpoints = std::make_unique<WalCheckpoints>(m_db.handle(), path);
}

ServerStatement& Storage::statement(const char* sql)
{
    // A statement is prepared on first use and kept. Resetting it on every fetch drops the
    // previous caller's row position and bindings.
    auto& slot = m_statements[sql];
    if (!slot)
        slot = std::make_unique<ServerStatement>(m_db.handle(), sql);
    return slot->reset();
}

// Reads at most one row. After a row the statement is reset here; after no row, the next fetch
// through statement resets it.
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
    // The composed query text is built once and kept static.
    static const std::string sql =
        "INSERT OR IGNORE INTO users (id, username, password_hash, public_key) VALUES (?,?,?,?)";
    auto& st = writeStatement(sql.c_str());
    st.bind(1, std::string_view(user.id))
        .bind(2, std::string_view(user.username))
        .bind(3, std::string_view(user.passwordHash))
        .bind(4, user.publicKey)
        .run();
    // INSERT OR IGNORE changes no row when the id or the username is already taken, so a duplicate
    // gives false.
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
    writeStatement("UPDATE users SET public_key = ? WHERE id = ?")
        .bind(1, std::string_view(key))
        .bind(2, std::string_view(userId))
        .run();
}

void Storage::setAvatar(const std::string& userId, const std::string& url)
{
    writeStatement("UPDATE users SET avatar_url = ? WHERE id = ?")
        .bind(1, std::string_view(url))
        .bind(2, std::string_view(userId))
        .run();
}

void Storage::setLastSeen(const std::string& userId, int64_t seconds)
{
    writeStatement("UPDATE users SET last_seen = ? WHERE id = ?")
        .bind(1, seconds)
        .bind(2, std::string_view(userId))
        .run();
}

void Storage::addToken(const std::string& tokenHash, const std::string& userId)
{
    writeStatement("INSERT INTO tokens (token_hash, user_id) VALUES (?, ?)")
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
    // SQLite cannot BEGIN inside an open transaction, so the kept batch is committed first.
    endKeptBatch();
    m_db.exec("BEGIN");
    // The group, its members and the owner's participation are written all or nothing.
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
        // Whoever made the group has taken part in it; those named have not, yet.
        statement("INSERT OR IGNORE INTO group_participants (group_id, user_id) VALUES (?, ?)")
            .bind(1, std::string_view(group.id))
            .bind(2, std::string_view(group.ownerId))
            .run();
        m_db.exec("COMMIT");
    } catch (...) {
        // A failed ROLLBACK is ignored so that the original error is the one rethrown.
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
    // Members are read only after the reset, through a separate statement.
    GroupRecord group{st.text(0), st.text(1), st.text(2), {}, st.optionalText(3)};
    st.reset();
    group.members = membersOf(id);
    return group;
}

std::vector<GroupRecord> Storage::groupsOf(const std::string& userId)
{
    // The ids are read to the end before groupById runs other statements. A membership whose group
    // row is gone is skipped.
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
    // writeStatement ends the kept batch here, so the deletes that follow also run outside it.
    writeStatement("DELETE FROM group_members WHERE group_id = ? AND user_id = ?")
        .bind(1, std::string_view(groupId))
        .bind(2, std::string_view(userId))
        .run();
    // If the user was not a member, nothing else changes and the caller gets false.
    if (m_db.changes() == 0)
        return false;
    statement("DELETE FROM group_participants WHERE group_id = ? AND user_id = ?")
        .bind(1, std::string_view(groupId))
        .bind(2, std::string_view(userId))
        .run();
    // The group row goes with its last member: removing the only member of a group deletes the
    // group as well.
    if (membersOf(groupId).empty())
        statement("DELETE FROM groups WHERE id = ?").bind(1, std::string_view(groupId)).run();
    return true;
}

bool Storage::grantPresence(const std::string& owner, const std::string& viewer)
{
    writeStatement("INSERT OR IGNORE INTO presence_grants (owner, viewer) VALUES (?, ?)")
        .bind(1, std::string_view(owner))
        .bind(2, std::string_view(viewer))
        .run();
    // Gives true only when the grant is new. An existing pair is ignored and changes no row.
    return m_db.changes() == 1;
}

bool Storage::addParticipant(const std::string& groupId, const std::string& userId)
{
    writeStatement("INSERT OR IGNORE INTO group_participants (group_id, user_id) VALUES (?, ?)")
        .bind(1, std::string_view(groupId))
        .bind(2, std::string_view(userId))
        .run();
    return m_db.changes() == 1;
}

bool Storage::participates(const std::string& groupId, const std::string& userId)
{
    auto& st = statement("SELECT 1 FROM group_participants WHERE group_id = ? AND user_id = ?");
    st.bind(1, std::string_view(groupId)).bind(2, std::string_view(userId));
    return found(st);
}

std::set<std::string> Storage::viewersOf(const std::string& owner)
{
    std::set<std::string> viewers;
    // ?1 appears twice but takes one binding. Viewers are those the owner granted, plus every
    // member of a group the owner has taken part in; UNION removes repeats.
    auto& st = statement("SELECT viewer FROM presence_grants WHERE owner = ?1 UNION "
                         "SELECT member.user_id FROM group_participants AS mine "
                         "JOIN group_members AS member ON member.group_id = mine.group_id "
                         "WHERE mine.user_id = ?1");
    st.bind(1, std::string_view(owner));
    while (st.step())
        viewers.insert(st.text(0));
    // The owner is a member of its own groups, so without this it would count as its own viewer.
    viewers.erase(owner);
    return viewers;
}

std::set<std::string> Storage::visibleTo(const std::string& viewer)
{
    std::set<std::string> owners;
    // The mirror of viewersOf: owners who granted this viewer, plus participants of any group the
    // viewer belongs to.
    auto& st = statement("SELECT owner FROM presence_grants WHERE viewer = ?1 UNION "
                         "SELECT taking.user_id FROM group_members AS mine "
                         "JOIN group_participants AS taking ON taking.group_id = mine.group_id "
                         "WHERE mine.user_id = ?1");
    st.bind(1, std::string_view(viewer));
    while (st.step())
        owners.insert(st.text(0));
    owners.erase(viewer);
    return owners;
}

bool Storage::mayView(const std::string& viewer, const std::string& owner)
{
    // Uses the same two grounds as visibleTo, for one pair. UNION ALL with LIMIT 1 stops at the
    // first row found.
    auto& st = statement("SELECT 1 FROM presence_grants WHERE owner = ?2 AND viewer = ?1 UNION ALL "
                         "SELECT 1 FROM group_members AS mine "
                         "JOIN group_participants AS taking ON taking.group_id = mine.group_id "
                         "WHERE mine.user_id = ?1 AND taking.user_id = ?2 LIMIT 1");
    st.bind(1, std::string_view(viewer)).bind(2, std::string_view(owner));
    return found(st);
}

Storage::KeptTally Storage::keptTally(const std::string& userId)
{
    // Tallies are cached per user until failKeptBatch clears them. keepFrame and forgetKept keep
    // the cached values current.
    if (const auto it = m_keptTallies.find(userId); it != m_keptTallies.end())
        return it->second;
    // The BLOB cast makes length count bytes, matching frame.size() in keepFrame. coalesce gives 0
    // bytes for a user with no frames.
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

void Storage::endKeptBatch()
{
    if (!m_keptOpen)
        return;
    m_keptOpen = false;
    // A failed COMMIT is handled like any failed step inside the batch.
    try {
        m_db.exec("COMMIT");
    } catch (const std::exception&) {
        failKeptBatch();
    }
}

void Storage::failKeptBatch()
{
    m_keptFailed = true;
    m_keptOpen = false;
    m_keptTallies.clear();     // read again: what the batch added is gone
    m_reservedSeq = m_lastSeq; // the reservation may be gone with it: made again
    // A failed statement may have rolled the transaction back already.
    if (!sqlite3_get_autocommit(m_db.handle())) {
        try {
            // Reached only while sqlite3_get_autocommit reports an open transaction. An error here
            // is dropped, since the batch is already marked failed.
            m_db.exec("ROLLBACK");
        } catch (const std::exception&) {
        }
    }
}

ServerStatement& Storage::writeStatement(const char* sql)
{
    // Without this, a write through writeStatement would run inside the kept batch and share its
    // commit or rollback.
    endKeptBatch();
    return statement(sql);
}

int64_t Storage::nextSeq()
{
    // After a failure, no new number is handed out until commitKept clears the flag.
    if (m_keptFailed)
        throw std::runtime_error("the batch of kept frames has failed");
    try {
        // A negative m_lastSeq means the counter has not been read yet. The start is the larger of
        // the AUTOINCREMENT counter and the highest stored seq, so no number already used comes
        // back.
        if (m_lastSeq < 0) {
            auto& st = statement(
                "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = "
                "'offline_frames'), 0), coalesce((SELECT max(seq) FROM offline_frames), 0))");
            m_lastSeq = st.step() ? st.integer(0) : 0;
            st.reset();
            m_reservedSeq = m_lastSeq;
        }
        // Numbers are reserved in blocks. With m_lastSeq and m_reservedSeq both 10, the counter
        // row is set to 10 + kSeqBlock and 11 is returned. Later calls up to 10 + kSeqBlock return
        // without touching the table.
        if (m_lastSeq + 1 > m_reservedSeq) {
            if (!m_keptOpen) {
                m_db.exec("BEGIN");
                m_keptOpen = true;
            }
            const int64_t reserved = m_lastSeq + kSeqBlock;
            statement("UPDATE sqlite_sequence SET seq = ? WHERE name = 'offline_frames'")
                .bind(1, reserved)
                .run();
            // When no row changed, offline_frames has no counter row yet, so one is inserted.
            if (sqlite3_changes(m_db.handle()) == 0)
                statement("INSERT INTO sqlite_sequence (name, seq) VALUES ('offline_frames', ?)")
                    .bind(1, reserved)
                    .run();
            m_reservedSeq = reserved;
        }
        return ++m_lastSeq;
    } catch (const std::exception&) {
        failKeptBatch();
        throw;
    }
}

int64_t Storage::keepFrame(const std::string& userId, const std::string& frame, int64_t seq)
{
    // A seq of 0 asks for a new number; any other value is stored as given.
    if (seq == 0)
        seq = nextSeq();
    // This check is repeated here because a given seq skips nextSeq and its own check.
    if (m_keptFailed)
        throw std::runtime_error("the batch of kept frames has failed");
    try {
        // The tally is read before the insert, so a cache miss counts only rows already stored.
        const KeptTally before = keptTally(userId);
        if (!m_keptOpen) {
            m_db.exec("BEGIN");
            m_keptOpen = true;
        }
        statement("INSERT INTO offline_frames (seq, user_id, frame) VALUES (?, ?, ?)")
            .bind(1, seq)
            .bind(2, std::string_view(userId))
            .bind(3, std::string_view(frame))
            .run();
        // A tally of 2 frames and 300 bytes, plus a 120-byte frame, becomes 3 frames and 420
        // bytes.
        m_keptTallies[userId] = {before.frames + 1, before.bytes + int64_t(frame.size())};
        return seq;
    } catch (const std::exception&) {
        failKeptBatch();
        throw;
    }
}

void Storage::forgetKept(const std::string& userId, int64_t seq)
{
    if (m_keptFailed)
        return; // asked again with the next acknowledgement
    // Frames carried to a receiver were never written: nothing to forget.
    if (keptTally(userId).frames == 0)
        return;
    try {
        if (!m_keptOpen) {
            m_db.exec("BEGIN");
            m_keptOpen = true;
        }
        // The tally goes down by what is forgotten: each row is counted once, when it
        // goes, instead of all of them again after every acknowledgement.
        if (const auto tally = m_keptTallies.find(userId); tally != m_keptTallies.end()) {
            // If the tally is 5 frames and 3 stored rows have seq at or below the given one, 2
            // frames remain counted.
            auto& st =
                statement("SELECT count(*), coalesce(sum(length(CAST(frame AS BLOB))), 0) FROM "
                          "offline_frames WHERE user_id = ? AND seq <= ?");
            st.bind(1, std::string_view(userId)).bind(2, seq);
            if (st.step()) {
                tally->second.frames -= st.integer(0);
                tally->second.bytes -= st.integer(1);
            }
            st.reset();
        }
        // Deletes every frame of the user up to and including seq, so one acknowledgement covers
        // all earlier frames.
        statement("DELETE FROM offline_frames WHERE user_id = ? AND seq <= ?")
            .bind(1, std::string_view(userId))
            .bind(2, seq)
            .run();
    } catch (const std::exception&) {
        failKeptBatch();
        throw;
    }
}

bool Storage::commitKept()
{
    endKeptBatch();
    // Returns false once for a batch that failed since the last call, and clears the flag so frame
    // writes can start again.
    return !std::exchange(m_keptFailed, false);
}

std::vector<Storage::KeptFrame> Storage::keptPage(const std::string& userId, int64_t afterSeq,
                                                  int maxFrames, size_t maxBytes)
{
    std::vector<KeptFrame> page;
    auto& st = statement("SELECT seq, frame FROM offline_frames WHERE user_id = ? AND seq > ? "
                         "ORDER BY seq LIMIT ?");
    st.bind(1, std::string_view(userId)).bind(2, afterSeq).bind(3, int64_t(maxFrames));
    size_t bytes = 0;
    // The byte bound is checked before each row, so the last frame can push a page past maxBytes.
    // With maxBytes 100 and 60-byte frames, two come back (120 bytes); maxBytes 0 gives an empty
    // page.
    while (bytes < maxBytes && st.step()) {
        page.push_back({st.integer(0), st.text(1)});
        bytes += page.back().frame.size();
    }
    // Resetting ends the read even when the byte bound stopped it before the last row.
    st.reset();
    return page;
}

bool Storage::hasKept(const std::string& userId)
{
    // LIMIT 1 lets the query stop at the first frame found.
    auto& st = statement("SELECT 1 FROM offline_frames WHERE user_id = ? LIMIT 1");
    st.bind(1, std::string_view(userId));
    return found(st);
}
