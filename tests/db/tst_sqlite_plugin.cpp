// The SQLite wrapper on real files: value types, binding, errors, transactions and
// the versioned open.

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <array>
#include <limits>
#include <plugins/sqlite_database.h>

// Compared as JSON text, which QTest can print.
QString js(const Json& value)
{
    // Dumps the value to JSON text, so a failed QCOMPARE prints both sides.
    return QString::fromStdString(value.dump());
}

class TestSqlitePlugin : public QObject {
    Q_OBJECT

private:
    // One folder is shared by every test in this class, so each test uses its own file name.
    QTemporaryDir m_dir;
    std::string file(const char* name) const { return m_dir.filePath(name).toStdString(); }

    // Creates table t on first open at version 1. Columns a..e are declared without a type, so
    // SQLite applies no type conversion and each value keeps the type it was bound with.
    std::shared_ptr<SqliteDatabase> openPlain(const char* name)
    {
        return NativeSqlitePlugin().openDatabase(file(name), 1, [](SqliteDatabase& db, int) {
            db.execute("CREATE TABLE t (id TEXT PRIMARY KEY, a, b, c, d, e)");
        });
    }

private slots:
    void valuesKeepTheirTypes()
    {
        auto db = openPlain("types.db");
        // The largest 64-bit integer would lose precision through a double, so reading it back
        // unchanged shows that integers stay integers.
        const std::int64_t big = std::numeric_limits<std::int64_t>::max();
        db->insert(
            "t",
            Json{{"id", "1"}, {"a", big}, {"b", "12"}, {"c", nullptr}, {"d", 1.5}, {"e", true}});
        // Row 2 holds a three-byte blob, an empty blob and an empty string.
        db->insert("t", Json{{"id", "2"},
                             {"a", Json::binary({0, 1, 2})},
                             {"b", Json::binary(std::vector<std::uint8_t>{})},
                             {"c", ""}});

        const auto rows = db->rawQuery("SELECT * FROM t ORDER BY id");
        QCOMPARE(rows.size(), 2u);
        const Json& r = rows[0];
        // Column order is the table's.
        QCOMPARE(QString::fromStdString(r.begin().key()), "id");
        QVERIFY(r["a"].is_number_integer());
        QCOMPARE(r["a"].get<std::int64_t>(), big);
        QVERIFY(r["b"].is_string()); // text that looks like a number stays text
        QVERIFY(r["c"].is_null());
        QVERIFY(r["d"].is_number_float());
        // A boolean is stored as the integer 1.
        QCOMPARE(js(r["e"]), "1");
        QVERIFY(rows[1]["a"].is_binary());
        QCOMPARE(rows[1]["a"].get_binary().size(), 3u);
        // Empty values stay empty values, not null.
        QVERIFY(rows[1]["b"].is_binary());
        QCOMPARE(rows[1]["b"].get_binary().size(), 0u);
        QVERIFY(rows[1]["c"] == Json(""));
    }

    void valuesAreBoundAndIdentifiersQuoted()
    {
        auto db =
            NativeSqlitePlugin().openDatabase(file("quote.db"), 1, [](SqliteDatabase& db, int) {
                // Table and column names are SQL keywords, and one name contains a double quote,
                // so each identifier has to be quoted with its inner quote doubled.
                db.execute("CREATE TABLE \"order\" (\"group\" TEXT, \"we\"\"ird\" INTEGER)");
            });
        // The value is bound as a parameter, so this text is stored as-is and the table survives.
        const std::string hostile = "x'); DROP TABLE \"order\"; --";
        db->insert("order", Json{{"group", hostile}, {"we\"ird", 7}});
        // update() returns the number of changed rows, here 1.
        QCOMPARE(db->update("order", Json{{"we\"ird", 8}}, "\"group\" = ?", Json::array({hostile})),
                 1);

        QueryOptions options;
        options.columns = {"we\"ird"};
        options.where = "\"group\" = ?";
        options.whereArgs = Json::array({hostile});
        const auto rows = db->query("order", options);
        QCOMPARE(rows.size(), 1u);
        // Only the requested column comes back, and its key keeps the embedded quote.
        QCOMPARE(js(rows[0]), "{\"we\\\"ird\":8}");
        QCOMPARE(db->remove("order", "\"group\" = ?", Json::array({hostile})), 1);
    }

    void queryOptions()
    {
        auto db = openPlain("query.db");
        // Ten rows with a = 9..0. Sorted ascending, offset 2 skips a = 0 and 1, and limit 3 gives
        // a = 2, 3, 4.
        for (int i = 0; i < 10; ++i)
            db->insert("t", Json{{"id", std::to_string(i)}, {"a", 9 - i}});
        QueryOptions options;
        options.orderBy = "a ASC";
        options.limit = 3;
        options.offset = 2;
        auto rows = db->query("t", options);
        QCOMPARE(rows.size(), 3u);
        QCOMPARE(js(rows[0]["a"]), "2");

        // Without a limit, the offset still skips two rows, leaving 10 - 2 = 8.
        options.limit.reset(); // an offset alone still applies
        rows = db->query("t", options);
        QCOMPARE(rows.size(), 8u);
    }

    void errorsCarryTheSqliteMessage_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("message");
        QTest::newRow("constraint") << 0 << "UNIQUE constraint failed: t.id";
        QTest::newRow("syntax") << 1 << "near \"SELEC\": syntax error";
        QTest::newRow("missing table") << 2 << "no such table: nowhere";
        QTest::newRow("argument count") << 3 << "statement takes 1 arguments, 2 given";
        QTest::newRow("two statements") << 4 << "more than one statement in one call";
        QTest::newRow("nested list argument") << 5 << "unsupported argument type: array";
        QTest::newRow("closed") << 6 << "database is closed";
    }

    void errorsCarryTheSqliteMessage()
    {
        QFETCH(int, which);
        QFETCH(QString, message);
        // Each data row gets its own file, so no row sees a previous row's data or a closed
        // connection.
        auto db = openPlain(("errors" + std::to_string(which) + ".db").c_str());
        db->insert("t", Json{{"id", "1"}});
        try {
            switch (which) {
            case 0:
                db->insert("t", Json{{"id", "1"}});
                break;
            case 1:
                db->rawQuery("SELEC 1");
                break;
            case 2:
                db->query("nowhere");
                break;
            case 3:
                // Two values for one placeholder must fail before the statement runs.
                db->rawQuery("SELECT * FROM t WHERE id = ?", Json::array({"1", "2"}));
                break;
            case 4:
                db->rawQuery("SELECT 1; DELETE FROM t", Json::array());
                break;
            case 5:
                db->rawQuery("SELECT ?", Json::array({Json::array({1})}));
                break;
            case 6:
                db->close();
                db->query("t");
                break;
            }
            // Reached only when the case did not throw.
            QFAIL("no error");
        } catch (const SqliteError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), message);
        }
    }

    // Statements are kept and reused: a reuse must not see the previous call's values,
    // an old snapshot, an old schema or the previous call's failure, and closing must
    // still release the file.
    void reusedStatementsStartAfresh()
    {
        const std::string path = file("reuse.db");
        auto db = openPlain("reuse.db");
        // The file is already at version 1, so no create callback is needed, and a second
        // connection to it opens.
        auto other = NativeSqlitePlugin().openDatabase(path, 1, {});
        const auto ids = [&] {
            QStringList out;
            for (const Json& row : db->rawQuery("SELECT id FROM t ORDER BY id"))
                out << QString::fromStdString(row["id"].get<std::string>());
            return out.join(',');
        };

        db->insert("t", Json{{"id", "1"}, {"a", 5}});
        // The failing duplicate insert must not leave its error or its value 6 behind for the next
        // call on the same statement text.
        QVERIFY_THROWS_EXCEPTION(SqliteError, db->insert("t", Json{{"id", "1"}, {"a", 6}}));
        // Binding null must replace the 5 or 6 bound to this position before; the query below
        // proves a is really null.
        db->insert("t", Json{{"id", "2"}, {"a", nullptr}});
        QCOMPARE(js(db->rawQuery("SELECT a FROM t WHERE id = ?", Json::array({"2"}))),
                 "[{\"a\":null}]");
        // After this argument-count failure, the same query with one argument must again return
        // row 1's value 5.
        QVERIFY_THROWS_EXCEPTION(SqliteError,
                                 db->rawQuery("SELECT a FROM t WHERE id = ?", Json::array({1, 2})));
        QCOMPARE(js(db->rawQuery("SELECT a FROM t WHERE id = ?", Json::array({"1"}))),
                 "[{\"a\":5}]");
        QCOMPARE(ids(), "1,2");

        // A write from the other connection shows up in the next read here, so a reused statement
        // does not keep an old read snapshot.
        other->insert("t", Json{{"id", "3"}}); // another connection's write is seen
        QCOMPARE(ids(), "1,2,3");
        other->close();

        // Runs SELECT * once before the ALTER; the query after it must list the new column f.
        db->rawQuery("SELECT * FROM t");
        db->execute("ALTER TABLE t ADD COLUMN f");
        QCOMPARE(
            js(db->rawQuery("SELECT * FROM t WHERE id = '3'")[0]),
            "{\"id\":\"3\",\"a\":null,\"b\":null,\"c\":null,\"d\":null,\"e\":null,\"f\":null}");

        // The last connection to close takes the write-ahead log with it, which it only
        // does when no statement of it is left open.
        db->close();
        // The -wal file must be gone after the last connection closes, which happens only if no
        // statement of it is left open.
        QVERIFY(!QFile::exists(QString::fromStdString(path + "-wal")));
    }

    // The plain-value calls: values bound as they are, rows as text, the same statement
    // used again from inside its own row, and a statement still running at close.
    void plainValuesAndTextRows()
    {
        const std::string path = file("plain.db");
        auto db = openPlain("plain.db");
        const std::string insert = "INSERT INTO t (id, a, b, c, d) VALUES (?, ?, ?, ?, ?)";
        // An empty string_view binds as text of length 0, not null, which typeof(d) = text shows
        // below.
        const SqliteValue first[] = {std::string_view("1"), std::int64_t(-7), 2.5, nullptr,
                                     std::string_view()};
        QCOMPARE(db->run(insert, first), 1);
        // Given an explicit length of 3, the embedded NUL is kept: length(CAST(a AS BLOB)) is 3
        // for row 2 and 2 for row 1's "-7".
        const SqliteValue second[] = {std::string_view("2"), std::string_view("x\0y", 3), nullptr,
                                      nullptr, nullptr};
        QCOMPARE(db->run(insert, second), 1);
        QCOMPARE(js(db->rawQuery("SELECT typeof(a) AS a, typeof(b) AS b, typeof(d) AS d, "
                                 "length(CAST(a AS BLOB)) AS n FROM t")),
                 "[{\"a\":\"integer\",\"b\":\"real\",\"d\":\"text\",\"n\":2},"
                 "{\"a\":\"text\",\"b\":\"null\",\"d\":\"null\",\"n\":3}]");
        // Two values for a statement with one placeholder must fail.
        const SqliteValue tooMany[] = {std::string_view("3"), nullptr};
        QVERIFY_THROWS_EXCEPTION(SqliteError, db->run("DELETE FROM t WHERE id = ?", tooMany));

        const std::string select = "SELECT id, a, b, d FROM t WHERE id >= ? ORDER BY id";
        const SqliteValue from[] = {std::string_view("1")};
        QStringList seen;
        // Prints null columns as the word null and other columns as their raw bytes, so an empty
        // text shows as nothing after the last bar in "1|-7|2.5|".
        const auto describe = [](SqliteTextRow row) {
            QStringList columns;
            for (const auto& column : row)
                columns << (column ? QString::fromUtf8(column->data(), qsizetype(column->size()))
                                   : QStringLiteral("null"));
            return columns.join('|');
        };
        // The outer query returns ids 1 and 2; for each row the same statement text runs again
        // from inside the callback, which yields row 2. That gives four entries in seen, and 2 as
        // the outer row count.
        const std::size_t rows = db->queryText(select, from, [&](SqliteTextRow row) {
            seen << describe(row);
            const SqliteValue again[] = {std::string_view("2")};
            db->queryText(select, again, [&](SqliteTextRow inner) { seen << describe(inner); });
        });
        QCOMPARE(rows, std::size_t(2));
        const QString row2 = QStringLiteral("2|x") + QChar(0) + QStringLiteral("y|null|null");
        QCOMPARE(seen, QStringList({QStringLiteral("1|-7|2.5|"), row2, row2, row2}));
        // No id is at least "3", so no row matches; an empty callback is accepted, and the count
        // is 0.
        QCOMPARE(db->queryText(select, std::array{SqliteValue(std::string_view("3"))}, {}),
                 std::size_t(0));

        // Closing the connection from inside the row callback makes this call throw; the next call
        // on the closed connection throws too, and the log file is gone.
        QVERIFY_THROWS_EXCEPTION(SqliteError,
                                 db->queryText(select, from, [&](SqliteTextRow) { db->close(); }));
        QVERIFY_THROWS_EXCEPTION(SqliteError, db->queryText(select, from, {}));
        QVERIFY(!QFile::exists(QString::fromStdString(path + "-wal")));
    }

    void transactionsRollBackAndNest()
    {
        auto db = openPlain("tx.db");
        // An exception from inside the callback rolls the insert back and reaches the caller as
        // the same exception type.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, db->transaction([](SqliteDatabase& tx) {
            tx.insert("t", Json{{"id", "lost"}});
            throw std::runtime_error("stop");
        }));
        QVERIFY(db->query("t").empty());

        // An inner failure undoes only the inner part.
        db->transaction([](SqliteDatabase& tx) {
            tx.insert("t", Json{{"id", "outer"}});
            try {
                // The duplicate id fails the inner transaction, which rolls back both inner
                // inserts; the outer transaction catches the error and commits its own row.
                tx.transaction([](SqliteDatabase& inner) {
                    inner.insert("t", Json{{"id", "inner"}});
                    inner.insert("t", Json{{"id", "inner"}}); // constraint
                });
            } catch (const SqliteError&) {
            }
        });
        const auto rows = db->query("t");
        QCOMPARE(rows.size(), 1u);
        QCOMPARE(js(rows[0]["id"]), "\"outer\"");
    }

    void openCreatesUpgradesAtomically()
    {
        const std::string path = file("versions.db");
        NativeSqlitePlugin sqlite;
        QList<QString> calls;
        // create and upgrade record each call, so the list shows how often and with which versions
        // the open invoked them.
        auto create = [&](SqliteDatabase& db, int v) {
            calls << QStringLiteral("create %1").arg(v);
            db.execute("CREATE TABLE a (x)");
        };
        auto upgrade = [&](SqliteDatabase& db, int from, int to) {
            calls << QStringLiteral("upgrade %1 %2").arg(from).arg(to);
            db.execute("CREATE TABLE b (x)");
        };

        auto db = sqlite.openDatabase(path, 1, create, upgrade);
        QCOMPARE(db->version(), 1);
        QCOMPARE(js(db->rawQuery("PRAGMA journal_mode")[0]["journal_mode"]), "\"wal\"");
        // Reopening at the same version calls neither callback; calls still holds only the first
        // creation.
        db = sqlite.openDatabase(path, 1, create, upgrade);
        QCOMPARE(calls, QList<QString>{"create 1"});

        // A failing upgrade leaves both the tables and the version as they were.
        QVERIFY_THROWS_EXCEPTION(
            SqliteError, sqlite.openDatabase(path, 3, create, [](SqliteDatabase& d, int, int) {
                d.execute("CREATE TABLE c (x)");
                d.execute("CREATE TABLE a (x)");
            }));
        db = sqlite.openDatabase(path, 3, create, upgrade);
        // One call from 1 straight to 3, not one call per version step.
        QCOMPARE(calls, (QList<QString>{"create 1", "upgrade 1 3"}));
        QCOMPARE(db->version(), 3);
        QVERIFY(db->rawQuery("SELECT name FROM sqlite_master WHERE name = 'c'").empty());

        // Another connection on the same file sees the first one's writes.
        auto other = sqlite.openDatabase(path, 3, create, upgrade);
        db->insert("b", Json{{"x", 1}});
        QCOMPARE(other->query("b").size(), 1u);
    }
};

QTEST_GUILESS_MAIN(TestSqlitePlugin)
#include "tst_sqlite_plugin.moc"
