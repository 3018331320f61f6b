#include "utils/xml.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <limits>
#include <memory>
#include <utility>

#include "utils/text.hpp"

namespace qm {

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\'': out += "&apos;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string xml_unescape(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&apos;", '\''}, {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'},
    };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, c] : kEntities) {
                if (text.substr(i, entity.size()) == entity) {
                    out += c;
                    i += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

std::optional<std::string> quoted_after(std::string_view line, std::string_view key, UnclosedQuote unclosed) {
    auto start = line.find(key);
    if (start == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(start + key.size());
    auto end = rest.find('\'');
    if (end == std::string_view::npos) {
        if (unclosed == UnclosedQuote::Absent) return std::nullopt;
        return std::string(rest);
    }
    return std::string(rest.substr(0, end));
}

std::optional<std::string> attribute_after(std::string_view line, std::string_view key, UnclosedQuote unclosed) {
    auto value = quoted_after(line, key, unclosed);
    if (!value) return std::nullopt;
    return xml_unescape(*value);
}

namespace {

// libxml2 reports through process-wide handlers whatever a parser context does not take, and
// by default prints it (an encoding that fails to convert, say). While one document is read,
// every report goes to the first-error slot here instead; the handlers before are put back after.
class QuietXmlErrors {
public:
    QuietXmlErrors()
        : generic_(xmlGenericError),
          generic_context_(xmlGenericErrorContext),
          structured_(xmlStructuredError),
          structured_context_(xmlStructuredErrorContext) {
        xmlSetGenericErrorFunc(nullptr, &ignore_generic);
        xmlSetStructuredErrorFunc(this, &keep_first);
    }
    ~QuietXmlErrors() {
        xmlSetStructuredErrorFunc(structured_context_, structured_);
        xmlSetGenericErrorFunc(generic_context_, generic_);
    }
    QuietXmlErrors(const QuietXmlErrors&) = delete;
    QuietXmlErrors& operator=(const QuietXmlErrors&) = delete;

    // The first error met, as "line N: <libxml2's message>"; empty when none was reported.
    const std::string& first() const { return first_; }

private:
    static void ignore_generic(void*, const char*, ...) {}
    static void keep_first(void* self, xmlErrorPtr e) {
        auto* quiet = static_cast<QuietXmlErrors*>(self);
        if (!quiet->first_.empty() || e == nullptr || e->level < XML_ERR_ERROR) return;
        // On one line: some messages go on over a second ("...\nBytes: 0xFF ...").
        std::string message = e->message ? join(split_whitespace(e->message), " ") : "unknown error";
        quiet->first_ = e->line > 0 ? "line " + std::to_string(e->line) + ": " + message : message;
    }

    xmlGenericErrorFunc generic_;
    void* generic_context_;
    xmlStructuredErrorFunc structured_;
    void* structured_context_;
    std::string first_;
};

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

}  // namespace

Result<std::optional<std::string>> xml_root_child_text(std::string_view xml, std::string_view child) {
    if (xml.empty()) return fail("it is empty");
    // libvirt takes a definition as a C string: what follows a NUL byte (every character of a
    // UTF-16 or UTF-32 document) never reaches its reader.
    if (xml.find('\0') != std::string_view::npos) return fail("it holds a NUL byte");
    if (xml.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return fail("it is too large to read");
    // Idempotent. Never undone: the process ends soon after, and xmlCleanupParser while
    // anything might still use the library is what libxml2 warns against.
    xmlInitParser();
    QuietXmlErrors quiet;
    // No encoding is forced and none is ignored: the document's own declaration decides, and
    // one that is not UTF-8 is refused below. Entities stay unsubstituted, nothing is loaded
    // from outside the buffer, and nothing is recovered from a document that is not well-formed.
    std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) {
        if (quiet.first().empty()) return fail("it is not well-formed XML");
        return fail("it is not well-formed XML (" + quiet.first() + ")");
    }
    // A document type may define entities, and libvirt's reading of them is not ours.
    if (doc->intSubset != nullptr || doc->extSubset != nullptr) return fail("it has a document type declaration");
    // libvirt hands the definition to libxml2 as a string, and libxml2 releases differ on
    // whether a string's encoding declaration is applied: Debian's 2.9 reads the bytes as UTF-8
    // whatever is declared (a UTF-7 document naming "lab" as decoded is defined under the name
    // its raw bytes spell). Only a document that both readings see alike is taken.
    auto declared = [&](const char* name) { return xmlStrcasecmp(doc->encoding, BAD_CAST name) == 0; };
    if (doc->encoding != nullptr && !declared("UTF-8") && !declared("UTF8"))
        return fail("it declares an encoding other than UTF-8 (" +
                    std::string(reinterpret_cast<const char*>(doc->encoding)) + ")");
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr) return fail("it has no root element");
    const std::string wanted(child);
    for (const xmlNode* n = root->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || n->ns != nullptr) continue;
        if (!xmlStrEqual(n->name, reinterpret_cast<const xmlChar*>(wanted.c_str()))) continue;
        // Its string value: every piece of text below it, CDATA included, in document order.
        xmlChar* content = xmlNodeGetContent(n);
        if (content == nullptr) return std::optional<std::string>(std::string());
        std::string text(reinterpret_cast<const char*>(content));
        xmlFree(content);
        return std::optional<std::string>(std::move(text));
    }
    return std::optional<std::string>();
}

}  // namespace qm
