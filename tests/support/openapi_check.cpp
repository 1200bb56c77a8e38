/*
 * Compares HTTP answers with an OpenAPI description held as JSON and says in one sentence where
 * they differ. The constructor parses the description into a list of operations that point into
 * the document. Check finds the operation for a method and path, picks the schema for the status,
 * copies it with references resolved, validates the body and then looks at the order of keys.
 * CheckExamples sends the description's own response examples through Check and validates request
 * examples directly. An empty string means no difference was found.
 */
#include "support/openapi_check.h"

#include <rapidjson/document.h>
#include <rapidjson/schema.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/text.h"

namespace vardok::test {

namespace {

using rapidjson::Document;
using rapidjson::Value;

// Check leaves targets that do not start with this alone. Paths in the description are written
// without it, so Check cuts it off before matching.
constexpr std::string_view kPrefix = "/api/v1";
// A path item may hold other keys beside its methods; only these become operations.
constexpr const char* kMethods[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

// The root pointer is written "#", which would mean little in a message. Other pointers lose the
// "#": "#/items/0" becomes "/items/0".
std::string PointerText(const rapidjson::Pointer& pointer) {
    rapidjson::StringBuffer out;
    pointer.StringifyUriFragment(out);
    std::string text = out.GetString();
    return text == "#" ? "the answer" : text.substr(1);
}

// The value as compact JSON, at most 120 bytes long: a longer text is cut to 117 bytes plus three
// dots, so a large answer does not flood the test output.
std::string Shown(const Value& value) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    value.Accept(writer);
    std::string text = out.GetString();
    return text.size() > 120 ? text.substr(0, 117) + "..." : text;
}

std::string KindOf(const Value& value) {
    if (value.IsNull()) return "null";
    if (value.IsBool()) return "boolean";
    // Tested before IsNumber, which is true for integers as well. 12 is an "integer"; 12.5 is a
    // "number".
    if (value.IsInt64() || value.IsUint64()) return "integer";
    if (value.IsNumber()) return "number";
    if (value.IsString()) return "string";
    if (value.IsArray()) return "array";
    return "object";
}

// Undoes percent escapes: "%41" becomes "A". A '%' without two hex digits after it is kept as it
// stands, and '+' is not turned into a blank.
std::string Decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string hex(text.substr(i + 1, 2));
            char* end = nullptr;
            const long code = std::strtol(hex.c_str(), &end, 16);
            // strtol must have used both characters; for "4G" it stops after one, and the '%' is
            // then copied as text.
            if (end == hex.c_str() + 2) {
                out += static_cast<char>(code);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The segments under /api/v1 as the router sees them: split at '/', blanks trimmed, empty dropped.
std::vector<std::string> Segments(std::string_view rest) {
    std::vector<std::string> segments;
    while (true) {
        const auto slash = rest.find('/');
        // At the last piece slash is npos, and substr then takes all that is left. "/stock//x/"
        // gives "stock" and "x".
        const std::string_view piece = Trim(rest.substr(0, slash));
        if (!piece.empty()) segments.emplace_back(piece);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return segments;
}

// Takes the length from the view, so zero bytes in the text are escaped instead of ending it.
std::string JsonQuoted(std::string_view text) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return out.GetString();
}

// A segment such as "{id}" stands for any value. The size test leaves "{}" as literal text.
bool IsParameter(const std::string& segment) { return segment.size() > 2 && segment.front() == '{'; }

}  // namespace

// Holds the parsed description and everything that points into it. The document must not change
// once the operations are listed, because they keep addresses of its values.
struct OpenApiCheck::Impl {
    Document document;

    struct Operation {
        std::string method;     // upper case; "*" for a path answering every method
        std::string path;       // as described, e.g. /incoming/{id}
        std::string described;  // "GET /incoming/{id}"
        // Split in the same way as a request path, with parameters still in their braces, so Match
        // can compare the two lists index by index.
        std::vector<std::string> segments;
        // Points into the document, as requestBody does, and may itself be a reference, so it goes
        // through Resolve before use.
        const Value* responses = nullptr;
        const Value* requestBody = nullptr;  // null when the operation reads none
    };
    std::vector<Operation> operations;

    // Follows a chain of references to the value it ends in; a value that is no reference comes
    // back as it is. The limit of 20 steps stops a chain that leads back to itself.
    const Value& Resolve(const Value& value) const {
        const Value* at = &value;
        for (int depth = 0; depth < 20 && at->IsObject() && at->HasMember("$ref"); ++depth) {
            const std::string ref = (*at)["$ref"].GetString();
            if (ref.rfind("#/", 0) != 0) throw std::runtime_error("only local references are supported: " + ref);
            // Dropping the '#' leaves a JSON pointer: "#/components/schemas/Error" is looked up as
            // "/components/schemas/Error".
            const Value* target = rapidjson::Pointer(ref.substr(1).c_str()).Get(document);
            if (!target) throw std::runtime_error("reference to nothing: " + ref);
            at = target;
        }
        return *at;
    }

    // A copy of the schema with every $ref replaced by what it names, for RapidJSON's validator.
    void Inline(const Value& from, Value& to, Document::AllocatorType& allocator, int depth = 0) const {
        // A schema that refers to itself would be copied without end. Each level of nesting adds
        // one to depth, so such a schema ends in this exception instead of a stack overflow.
        if (depth > 64) throw std::runtime_error("schema nested too deeply (a reference cycle?)");
        // References are resolved at every level, not only at the top. An object with a "$ref" is
        // replaced as a whole, so keys beside the "$ref" are not copied.
        const Value& source = Resolve(from);
        if (source.IsObject()) {
            to.SetObject();
            for (auto m = source.MemberBegin(); m != source.MemberEnd(); ++m) {
                Value copy;
                Inline(m->value, copy, allocator, depth + 1);
                // The name is copied with the target's allocator and the value was built with it,
                // so the result does not depend on the source document's memory.
                to.AddMember(Value(m->name, allocator), copy, allocator);
            }
        } else if (source.IsArray()) {
            to.SetArray();
            for (const auto& item : source.GetArray()) {
                Value copy;
                Inline(item, copy, allocator, depth + 1);
                to.PushBack(copy, allocator);
            }
        } else {
            to.CopyFrom(source, allocator);
        }
    }

    // Picks the operation with the most segments and, among equals, the one with the most literal
    // segments. For /incoming/search, a described /incoming/search (2 literals) beats
    // /incoming/{id} (1 literal). On a full tie the one described first stays. Null means no route
    // fits.
    const Operation* Match(const std::string& method, const std::vector<std::string>& segments) const {
        const Operation* best = nullptr;
        std::size_t bestLength = 0, bestLiterals = 0;
        for (const auto& op : operations) {
            if (op.method != method && op.method != "*") continue;
            // The router looks at the leading segments only: /stock/x is the stock search.
            if (op.segments.size() > segments.size()) continue;
            std::size_t literals = 0;
            bool ok = true;
            for (std::size_t i = 0; i < op.segments.size() && ok; ++i) {
                // A parameter accepts whatever stands there but earns no literal, which is what
                // lets an exact name win.
                if (IsParameter(op.segments[i])) continue;
                ok = EqualsNoCaseAscii(op.segments[i], segments[i]);
                ++literals;
            }
            if (!ok) continue;
            if (!best || op.segments.size() > bestLength ||
                (op.segments.size() == bestLength && literals > bestLiterals)) {
                best = &op;
                bestLength = op.segments.size();
                bestLiterals = literals;
            }
        }
        return best;
    }

    // "" when the value is valid against the (inlined) schema, else a sentence on the first fault.
    std::string Validate(const Value& schema, const Value& value, bool ordered = true) const {
        // The validator reads the compiled schema, so compiled has to live as long as validator
        // does.
        rapidjson::SchemaDocument compiled(schema);
        rapidjson::SchemaValidator validator(compiled);
        // Order is looked at only once the value is valid, so it can take the shape for granted
        // and report nothing but misplaced keys.
        if (value.Accept(validator)) return ordered ? Order(schema, value, rapidjson::Pointer()) : "";
        const std::string keyword = validator.GetInvalidSchemaKeyword();
        const rapidjson::Pointer at = validator.GetInvalidDocumentPointer();
        // Get gives null when the pointer leads nowhere in the value or the schema; Explain then
        // falls back to naming just the place and the keyword.
        const Value* part = at.Get(value);
        const Value* partSchema = validator.GetInvalidSchemaPointer().Get(schema);
        return Explain(keyword, at, part, partSchema);
    }

    // Turns the validator's keyword and pointers into a sentence. The special cases come first and
    // the general wording last, so a keyword without its own case still gets a message with the
    // value and the schema.
    std::string Explain(const std::string& keyword, const rapidjson::Pointer& at, const Value* part,
                        const Value* schema) const {
        const std::string where = PointerText(at);
        if (!part || !schema || !schema->IsObject()) return where + " breaks \"" + keyword + "\"";
        // Applies when the last token of the pointer is not among the described properties. For a
        // pointer /items/0/foo with foo not described, the message names /items/0 as the place and
        // foo as the key.
        if (keyword == "additionalProperties" && at.GetTokenCount() > 0 && schema->HasMember("properties") &&
            !(*schema)["properties"].HasMember(Value(rapidjson::StringRef(
                at.GetTokens()[at.GetTokenCount() - 1].name, at.GetTokens()[at.GetTokenCount() - 1].length)))) {
            // RapidJSON points at the extra member itself.
            const auto& last = at.GetTokens()[at.GetTokenCount() - 1];
            // The parent is the same token list without its last entry. This constructor borrows
            // the tokens instead of copying them, so it relies on at staying alive, which it does
            // until the return.
            const rapidjson::Pointer parent(at.GetTokens(), at.GetTokenCount() - 1);
            return PointerText(parent) + " has a key the description does not list: \"" +
                   std::string(last.name, last.length) + "\"";
        }
        // Here the pointer names the object that holds the extra keys, so they are all collected
        // by comparing its members with the described ones.
        if (keyword == "additionalProperties" && part->IsObject() && schema->HasMember("properties")) {
            std::string extra;
            for (auto m = part->MemberBegin(); m != part->MemberEnd(); ++m)
                if (!(*schema)["properties"].HasMember(m->name))
                    extra += std::string(extra.empty() ? "" : ", ") + "\"" + m->name.GetString() + "\"";
            return where + " has a key the description does not list: " + extra;
        }
        // Lists all the missing keys at once, so a developer need not fix and rerun for each.
        if (keyword == "required" && part->IsObject()) {
            std::string missing;
            for (const auto& key : (*schema)["required"].GetArray())
                if (!part->HasMember(key))
                    missing += std::string(missing.empty() ? "" : ", ") + "\"" + key.GetString() + "\"";
            return where + " lacks described key(s) " + missing;
        }
        if (keyword == "type")
            return where + " is " + KindOf(*part) + " " + Shown(*part) + ", described as " + Shown((*schema)["type"]);
        if (keyword == "enum")
            return where + " is " + Shown(*part) + ", described as one of " + Shown((*schema)["enum"]);
        if (keyword == "oneOf" && part->IsObject() && schema->HasMember("oneOf")) {
            // Say why each variant refused it, so the nearest one shows.
            std::string why = where + " matches none of the described variants:";
            for (const auto& branch : (*schema)["oneOf"].GetArray()) {
                const std::string title = branch.HasMember("title") ? branch["title"].GetString() : "variant";
                // Validate calls Explain again for the variant, so variants nested in variants are
                // explained too. The text grows with each level.
                why += " [" + title + ": " + Validate(branch, *part) + "]";
            }
            return why;
        }
        return where + " " + Shown(*part) + " breaks \"" + keyword + "\" of " + Shown(*schema);
    }

    // Keys must come in the order of the schema's "properties" (the order the service writes).
    std::string Order(const Value& schema, const Value& value, const rapidjson::Pointer& at) const {
        // A schema that is not an object describes no keys, so there is no order to hold to.
        if (!schema.IsObject()) return "";
        if (schema.HasMember("oneOf")) {
            for (const auto& branch : schema["oneOf"].GetArray()) {
                // The variant that accepts the value decides the order. The value has already
                // passed validation, and oneOf allows exactly one match, so the first to accept is
                // the only one.
                rapidjson::SchemaDocument compiled(branch);
                rapidjson::SchemaValidator validator(compiled);
                if (value.Accept(validator)) return Order(branch, value, at);
            }
            return "";
        }
        if (value.IsObject() && schema.HasMember("properties")) {
            const Value& properties = schema["properties"];
            // Position in "properties" of the latest described key seen so far. With properties
            // id, name, date and an answer written id, date, name, the positions run 0, 2, 1: the
            // step from 2 to 1 is the fault, reported as "name" coming after "date".
            int last = -1;
            std::string lastKey;
            for (auto m = value.MemberBegin(); m != value.MemberEnd(); ++m) {
                int index = 0;
                auto p = properties.MemberBegin();
                for (; p != properties.MemberEnd() && p->name != m->name; ++p) ++index;
                // A key the schema allows but does not list has no place in the order, so it is
                // passed over and last stays as it was.
                if (p == properties.MemberEnd()) continue;
                if (index < last)
                    return PointerText(at) + ": key \"" + m->name.GetString() + "\" comes after \"" + lastKey +
                           "\", the description lists it before";
                last = index;
                lastKey = m->name.GetString();
                // Goes down into the member with its own schema. The first fault found at any
                // depth ends the search.
                const std::string inner =
                    Order(p->value, m->value, at.Append(m->name.GetString(), m->name.GetStringLength()));
                if (!inner.empty()) return inner;
            }
        }
        if (value.IsArray() && schema.HasMember("items")) {
            for (rapidjson::SizeType i = 0; i < value.Size(); ++i) {
                // One schema describes all the items; the index is added to the pointer so the
                // message shows which item is wrong.
                const std::string inner = Order(schema["items"], value[i], at.Append(i));
                if (!inner.empty()) return inner;
            }
        }
        return "";
    }
};

// Built on the first call and shared afterwards; the language makes this initialisation happen
// once even with several threads. If reading or parsing throws, no object is kept and the next
// call tries again.
const OpenApiCheck& OpenApiCheck::Instance() {
    static const OpenApiCheck check = [] {
        std::ifstream in(VARDOK_OPENAPI_JSON, std::ios::binary);
        if (!in) throw std::runtime_error(std::string("cannot read ") + VARDOK_OPENAPI_JSON);
        std::ostringstream text;
        text << in.rdbuf();
        return OpenApiCheck(text.str());
    }();
    return check;
}

OpenApiCheck::OpenApiCheck(std::string_view json) : impl_(std::make_unique<Impl>()) {
    Document& document = impl_->document;
    // This form of Parse copies the strings it needs, so json may go away once the constructor
    // returns.
    document.Parse(json.data(), json.size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("paths"))
        throw std::runtime_error("not an OpenAPI document");
    for (auto path = document["paths"].MemberBegin(); path != document["paths"].MemberEnd(); ++path) {
        const std::string name = path->name.GetString();
        const Value& item = path->value;
        const bool anyMethod = item.HasMember("x-vardok-any-method") && item["x-vardok-any-method"].IsTrue();
        for (const char* method : kMethods) {
            if (!item.HasMember(method)) continue;
            Impl::Operation op;
            // On a path marked as answering any method, the "get" entry stands for all of them and
            // gets "*", which Match accepts for whatever method is asked. Other entries on the
            // path keep their own names.
            op.method = anyMethod && std::string_view(method) == "get" ? "*" : UpperAscii(method);
            op.path = name;
            op.described = UpperAscii(method) + " " + name;
            op.segments = Segments(name);
            // The address stays good because the document is not modified after this loop.
            op.responses = &item[method]["responses"];
            if (item[method].HasMember("requestBody")) op.requestBody = &item[method]["requestBody"];
            impl_->operations.push_back(std::move(op));
        }
    }
}

// Defined here, where Impl is a complete type, because destroying the unique_ptr needs its full
// definition.
OpenApiCheck::~OpenApiCheck() = default;

std::vector<std::string> OpenApiCheck::Operations() const {
    std::vector<std::string> described;
    for (const auto& op : impl_->operations) described.push_back(op.described);
    return described;
}

// Returns "" when the answer fits the description or is outside its reach, else the route, the
// status and the fault. HEAD is passed over because its answer carries no body to compare.
std::string OpenApiCheck::Check(std::string_view method, std::string_view target, int status, std::string_view body,
                                bool keep) const {
    // Without a '?' find gives npos, and substr then keeps the whole target.
    std::string_view path = target.substr(0, target.find('?'));
    if (!StartsWithNoCaseAscii(path, kPrefix) || EqualsNoCaseAscii(method, "HEAD")) return "";
    const std::string upper = UpperAscii(method);
    // Decoded before it is split, so an escaped slash (%2F) separates segments just like a plain
    // one.
    const std::vector<std::string> segments = Segments(Decode(path.substr(kPrefix.size())));
    const Impl::Operation* op = impl_->Match(upper, segments);
    const std::string route = upper + " " + (op ? op->path : std::string(path)) + " " + std::to_string(status);

    const Value* schema = nullptr;
    if (op) {
        const Value& responses = impl_->Resolve(*op->responses);
        // The most exact description wins: for status 404 the keys tried are "404", then "4XX",
        // then "default".
        const std::string exact = std::to_string(status);
        const std::string range = std::to_string(status / 100) + "XX";
        const Value* response = nullptr;
        for (const std::string& key : {exact, range, std::string("default")})
            if (!response && responses.HasMember(key.c_str())) response = &impl_->Resolve(responses[key.c_str()]);
        // Segments the route does not know end in the router's "нет такой точки" (/sessions/x).
        if (!response && status == 404 && body.find("\"нет такой точки: ") != std::string_view::npos)
            response = &impl_->document["components"]["responses"]["NoSuchRoute"];
        if (!response) return route + ": this status is not described for the route";
        const Value* content = response->HasMember("content") ? &(*response)["content"] : nullptr;
        if (!content || !content->HasMember("application/json")) return route + ": the description gives no JSON body";
        const Value& media = (*content)["application/json"];
        // A JSON media type without a schema promises nothing about the body, so it is accepted as
        // it is.
        if (!media.HasMember("schema")) return "";
        schema = &media["schema"];
    } else {
        // No route: the service can only have refused it.
        if (status < 400) return route + ": answered, but no route in the description matches";
        // A refusal still has to have the described shape of an error.
        schema = &impl_->document["components"]["schemas"]["Error"];
    }

    // With the variable set, answers are also collected in that file, one JSON object per line.
    // This happens before validation, so an answer that turns out to be wrong is recorded as well.
    // Answers without a matching route are not.
    if (const char* file = std::getenv("VARDOK_OPENAPI_ANSWERS"); keep && file && *file && op) {
        static std::mutex lock;
        // Keeps the lines whole when several threads of the process check answers at the same
        // time.
        const std::lock_guard guard(lock);
        std::ofstream out(file, std::ios::app | std::ios::binary);
        out << "{\"method\":\"" << upper << "\",\"path\":\"" << op->path << "\",\"status\":" << status
            << ",\"body\":" << JsonQuoted(body) << "}\n";
    }

    // The copy lives in its own document and allocator; the shared description stays untouched,
    // which lets this method be const.
    Document inlined;
    impl_->Inline(*schema, inlined, inlined.GetAllocator());
    // An empty schema accepts everything, so this returns before the parse below could reject a
    // body that is not JSON.
    if (inlined.IsObject() && inlined.MemberCount() == 0) return "";  // any body, JSON or not
    Document answer;
    answer.Parse(body.data(), body.size());
    if (answer.HasParseError()) return route + ": the body is not JSON: " + std::string(body.substr(0, 120));
    const std::string fault = impl_->Validate(inlined, answer);
    return fault.empty() ? "" : route + ": " + fault;
}

}  // namespace vardok::test

namespace vardok::test {

namespace {

// The example values of a media type: "example", and the "value" of each named "examples" entry.
std::vector<const Value*> Examples(const Value& media) {
    // The pointers lead into the description itself, so they are valid as long as it is.
    std::vector<const Value*> found;
    if (media.HasMember("example")) found.push_back(&media["example"]);
    if (media.HasMember("examples") && media["examples"].IsObject())
        for (auto e = media["examples"].MemberBegin(); e != media["examples"].MemberEnd(); ++e)
            if (e->value.IsObject() && e->value.HasMember("value")) found.push_back(&e->value["value"]);
    return found;
}

}  // namespace

// Returns one sentence for each example that does not fit, and an empty list when they all do. It
// goes on after a fault, so one run shows them all.
std::vector<std::string> OpenApiCheck::CheckExamples() const {
    std::vector<std::string> faults;
    for (const auto& op : impl_->operations) {
        std::string target(kPrefix);
        // A parameter needs some value to form a real path: /incoming/{id} becomes
        // /api/v1/incoming/1.
        for (const auto& segment : op.segments) target += "/" + (IsParameter(segment) ? std::string("1") : segment);
        const Value& responses = impl_->Resolve(*op.responses);
        for (auto r = responses.MemberBegin(); r != responses.MemberEnd(); ++r) {
            const Value& response = impl_->Resolve(r->value);
            if (!response.HasMember("content") || !response["content"].HasMember("application/json")) continue;
            const std::string key = r->name.GetString();
            // Turns the response key into a status that Check will map back: "404" gives 404, and
            // "4XX" gives 4 * 100 = 400. "default" gives 0, which matches no numeric key, so Check
            // ends at "default".
            const int status = std::atoi(key.c_str()) * (key.find('X') == std::string::npos ? 1 : 100);
            for (const Value* example : Examples(response["content"]["application/json"])) {
                rapidjson::StringBuffer text;
                rapidjson::Writer<rapidjson::StringBuffer> writer(text);
                example->Accept(writer);
                // "*" is not a real method; GET stands in for it, and Match accepts it for such a
                // path.
                const std::string fault = Check(op.method == "*" ? "GET" : op.method, target, status, text.GetString());
                if (!fault.empty()) faults.push_back("example of " + fault);
            }
        }
        // Request examples match the body's schema (in any key order: readers look keys up).
        if (!op.requestBody) continue;
        const Value& body = impl_->Resolve(*op.requestBody);
        if (!body.HasMember("content") || !body["content"].HasMember("application/json")) continue;
        const Value& media = body["content"]["application/json"];
        if (!media.HasMember("schema")) continue;
        Document inlined;
        // Copied once and used for all the examples of this body.
        impl_->Inline(media["schema"], inlined, inlined.GetAllocator());
        for (const Value* example : Examples(media)) {
            const std::string fault = impl_->Validate(inlined, *example, false);
            if (!fault.empty()) faults.push_back("request example of " + op.method + " " + op.path + ": " + fault);
        }
    }
    return faults;
}

}  // namespace vardok::test
