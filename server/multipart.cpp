/*
 * Finds one named file field in a fully buffered multipart/form-data body. boundaryOf takes the
 * boundary from the Content-Type, findFormFile walks the parts between "--boundary" delimiters,
 * reads each part's headers up to the blank line, and uses dispositionParam to match the field's
 * name and read its file name. The returned data is a view into the body, so the body must outlive
 * it.
 */
#include "multipart.h"

#include <QList>

namespace {

// Empty when the type is not multipart/form-data or carries no boundary parameter.
QByteArray boundaryOf(const QByteArray& contentType)
{
    if (!contentType.trimmed().toLower().startsWith("multipart/form-data"))
        return {};
    for (const QByteArray& param : contentType.split(';')) {
        const QByteArray trimmed = param.trimmed();
        if (trimmed.toLower().startsWith("boundary=")) {
            // Skips the nine bytes of "boundary="; a quoted value loses its quotes, so
            // boundary="abc" gives abc.
            QByteArray value = trimmed.mid(9);
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
                value = value.mid(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

// The value of `key` in a Content-Disposition header: quoted (with backslash escapes) or bare.
std::optional<QByteArray> dispositionParam(QByteArrayView header, QByteArrayView key)
{
    const QByteArray lower = header.toByteArray().toLower();
    qsizetype pos = 0;
    while ((pos = lower.indexOf(key, pos)) >= 0) {
        // Only a key at the start of a parameter counts: in filename="a"; name="f" the first hit
        // for "name" is inside "filename", preceded by 'e', and is passed over. Lowercasing keeps
        // lengths, so positions in lower match header, whose original case the value keeps.
        const bool atStart = pos == 0 || lower[pos - 1] == ' ' || lower[pos - 1] == ';';
        qsizetype i = pos + key.size();
        if (!atStart || i >= header.size() || header[i] != '=') {
            pos = i;
            continue;
        }
        ++i;
        QByteArray value;
        if (i < header.size() && header[i] == '"') {
            for (++i; i < header.size() && header[i] != '"'; ++i) {
                // A backslash takes the next byte as it is; a value whose closing quote is missing
                // runs to the header's end.
                if (header[i] == '\\' && i + 1 < header.size())
                    ++i;
                value += header[i];
            }
        } else {
            for (; i < header.size() && header[i] != ';'; ++i)
                value += header[i];
            value = value.trimmed();
        }
        return value;
    }
    return std::nullopt;
}

} // namespace

std::optional<FormFile> findFormFile(const QByteArray& body, const QByteArray& contentType,
                                     QByteArrayView fieldName)
{
    const QByteArray boundary = boundaryOf(contentType);
    if (boundary.isEmpty())
        return std::nullopt;
    const QByteArray delimiter = "--" + boundary;
    const QByteArrayView all(body);
    qsizetype pos = all.indexOf(delimiter);
    while (pos >= 0) {
        qsizetype partStart = pos + delimiter.size();
        // "--" right after the delimiter closes the body: no part matched.
        if (all.sliced(partStart).startsWith("--"))
            return std::nullopt; // closing delimiter
        if (all.sliced(partStart).startsWith("\r\n"))
            partStart += 2;
        const qsizetype headersEnd = all.indexOf("\r\n\r\n", partStart);
        if (headersEnd < 0)
            return std::nullopt;
        const qsizetype dataStart = headersEnd + 4;
        // The CRLF before the next delimiter belongs to that delimiter, so the part's data ends
        // before it.
        const qsizetype next = all.indexOf("\r\n" + delimiter, dataStart);
        if (next < 0)
            return std::nullopt;
        const QByteArrayView headers = all.sliced(partStart, headersEnd - partStart);
        // Splitting on '\n' and trimming drops each line's '\r'.
        for (const QByteArray& line : headers.toByteArray().split('\n')) {
            const QByteArray trimmed = line.trimmed();
            if (!trimmed.toLower().startsWith("content-disposition:"))
                continue;
            const auto name = dispositionParam(trimmed, "name");
            // The field name must match byte for byte, case included; a part without a filename
            // yields an empty file name.
            if (name && *name == fieldName) {
                const auto fileName = dispositionParam(trimmed, "filename");
                return FormFile{QString::fromUtf8(fileName.value_or(QByteArray())),
                                all.sliced(dataStart, next - dataStart)};
            }
        }
        // Lands on the "--" of the next delimiter, skipping the CRLF in front of it.
        pos = next + 2;
    }
    return std::nullopt;
}
