/*
 * Typed reads of request-body members that fall back when a member is missing or of another type,
 * and the Reply that gathers a JSON object and writes it to the request. A handler builds a Reply
 * through chained set or setValue calls and finishes with one send.
 */
#include "app/actions/action_support.h"

namespace CV::actions {

std::string text(const json::Value& object, const char* key, const std::string& fallback) {
    const json::Value* v = json::find(object, key);
    // A member of the wrong type, such as the number 5 under a text key, gives the fallback just
    // as a missing member does.
    if (!v || !v->IsString())
        return fallback;
    // The copy uses the stored length, so any embedded zero character is kept rather than ending
    // the text early.
    return std::string(v->GetString(), v->GetStringLength());
}

std::optional<double> number(const json::Value& object, const char* key) {
    const json::Value* v = json::find(object, key);
    if (!v || !v->IsNumber())
        return std::nullopt;
    return v->GetDouble();
}

bool flag(const json::Value& object, const char* key, bool fallback) {
    const json::Value* v = json::find(object, key);
    if (!v || !v->IsBool())
        return fallback;
    return v->GetBool();
}

const json::Value* object(const json::Value& parent, const char* key) {
    const json::Value* v = json::find(parent, key);
    return v && v->IsObject() ? v : nullptr;
}

Reply& Reply::setValue(const char* key, const json::Value& value) {
    // The value is deep-copied into the reply's own allocator, so the reply does not depend on the
    // source document staying alive.
    json::Value copy(value, doc_.GetAllocator());
    json::set(doc_, key, std::move(copy), doc_.GetAllocator());
    return *this;
}

void Reply::send(const ServerRequest& request, int status) const {
    // Status 0 leaves the writer's status untouched; when there is no writer the status is skipped
    // but the body is still sent.
    if (status != 0 && request.writer())
        request.writer()->setStatus(status);
    action::reply(request, doc_);
}

}  // namespace CV::actions
