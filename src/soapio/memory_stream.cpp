// SPDX-License-Identifier: LGPL-2.1-or-later
// gSOAP receive and send callbacks over memory. A stream's state hangs on the context's
// user pointer; each start saves what it replaces and each end puts it back.
#include "stdsoap2.h"
#include "wsanalytics.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

MemoryStream *stream_of(struct soap *soap) noexcept {
    return soap ? static_cast<MemoryStream *>(soap->user) : nullptr;
}

} // namespace

extern "C" {

WSA_EXPORT void frecv_start(struct soap *soap, const char *text, size_t length) noexcept {
    if (!soap)
        return;
    auto *stream = static_cast<MemoryStream *>(calloc(1, sizeof(MemoryStream)));
    // Without a record there is no stream: the context stays as it was.
    if (!stream)
        return;
    stream->buffer = const_cast<char *>(text); // borrowed, only read
    stream->saved_user = soap->user;
    stream->position = 0;
    stream->saved_callback.frecv = soap->frecv;
    // Length 0 means "the whole NUL-terminated text", and the NUL is delivered last.
    stream->size = (length == 0 && text) ? strlen(text) + 1 : length;
    soap->user = stream;
    soap->frecv = frecv_data;
}

WSA_EXPORT size_t frecv_data(struct soap *soap, char *buffer, size_t maximum) noexcept {
    MemoryStream *stream = stream_of(soap);
    if (!stream) {
        g_return_if_fail_warning(nullptr, "frecv_data", "data");
        return 0;
    }
    if (!stream->buffer) {
        g_return_if_fail_warning(nullptr, "frecv_data", "data->frecv_buf");
        return 0;
    }
    const guint64 left = stream->size - stream->position;
    const size_t count = left < maximum ? static_cast<size_t>(left) : maximum;
    if (count == 0)
        return 0;
    memcpy(buffer, stream->buffer + stream->position, count);
    stream->position += count;
    return count;
}

WSA_EXPORT void frecv_end(struct soap *soap) noexcept {
    MemoryStream *stream = stream_of(soap);
    if (!stream) {
        g_return_if_fail_warning(nullptr, "frecv_end", "data");
        return;
    }
    soap->frecv = stream->saved_callback.frecv;
    soap->user = stream->saved_user;
    free(stream);
}

WSA_EXPORT void fsend_start(struct soap *soap, size_t capacity) noexcept {
    if (!soap)
        return;
    auto *stream = static_cast<MemoryStream *>(calloc(1, sizeof(MemoryStream)));
    if (!stream)
        return;
    stream->saved_user = soap->user;
    stream->saved_callback.fsend = soap->fsend;
    // malloc(0) may answer NULL, which would read as a failed allocation.
    stream->buffer = static_cast<char *>(malloc(capacity ? capacity : 1));
    stream->position = 0;
    stream->size = capacity;
    soap->user = stream;
    soap->fsend = fsend_data;
}

WSA_EXPORT int fsend_data(struct soap *soap, const char *data, size_t n) noexcept {
    MemoryStream *stream = stream_of(soap);
    if (!stream) {
        g_return_if_fail_warning(nullptr, "fsend_data", "data");
        return SOAP_OK;
    }
    if (!stream->buffer) {
        g_return_if_fail_warning(nullptr, "fsend_data", "data->fsend_buf");
        return SOAP_OK;
    }
    // There is always room for the NUL after the text, which position does not count.
    if (stream->size - stream->position <= n) { // free space less than n + 1
        if (n > SIZE_MAX - 1 - stream->size)    // the new capacity would not fit in size_t
            return SOAP_EOM;
        const guint64 wanted = stream->size + n + 1;
        const guint64 doubled = stream->size <= SIZE_MAX / 2 ? 2 * stream->size : SIZE_MAX;
        const guint64 capacity = wanted > doubled ? wanted : doubled;
        auto *grown = static_cast<char *>(realloc(stream->buffer, static_cast<size_t>(capacity)));
        // gSOAP stops the serialisation on an error code; the text so far stays intact.
        if (!grown)
            return SOAP_EOM;
        stream->buffer = grown;
        stream->size = capacity;
    }
    if (n)
        memcpy(stream->buffer + stream->position, data, n);
    stream->position += n;
    stream->buffer[stream->position] = '\0';
    return SOAP_OK;
}

WSA_EXPORT char *fsend_get_buf(struct soap *soap) noexcept {
    MemoryStream *stream = stream_of(soap);
    return stream ? stream->buffer : nullptr;
}

WSA_EXPORT void fsend_end(struct soap *soap) noexcept {
    MemoryStream *stream = stream_of(soap);
    if (!stream) {
        g_return_if_fail_warning(nullptr, "fsend_end", "data");
        return;
    }
    free(stream->buffer);
    soap->fsend = stream->saved_callback.fsend;
    soap->user = stream->saved_user;
    free(stream);
}

} // extern "C"
