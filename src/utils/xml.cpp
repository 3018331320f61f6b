#include "utils/xml.hpp"

#include <dlfcn.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <limits>
#include <memory>
#include <type_traits>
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

// libxml2 is opened where a definition is read and nowhere else: linked into the program, it and
// what it pulls in (ICU, liblzma, zlib) would be loaded by every start, boot units and completion
// calls included, although only the restore reads a definition. It is opened under the soname it
// was built against (the unversioned name is the -dev package's), every entry point is looked up
// at once, and it is never unloaded: dlopen of a library already loaded only counts it again.
//
// Where the headers make a name a macro over a per-thread accessor (the error handlers, and
// xmlFree in a build with per-thread allocators), the accessor is what the library exports.
#ifdef xmlFree
using FreeSlot = xmlFreeFunc* (*)();
constexpr const char* kFreeSymbol = "__xmlFree";
xmlFreeFunc* free_slot(FreeSlot slot) { return slot(); }
#else
using FreeSlot = xmlFreeFunc*;
constexpr const char* kFreeSymbol = "xmlFree";
xmlFreeFunc* free_slot(FreeSlot slot) { return slot; }
#endif
#ifdef xmlGenericError
using GenericSlot = xmlGenericErrorFunc* (*)();
using StructuredSlot = xmlStructuredErrorFunc* (*)();
using ContextSlot = void** (*)();
constexpr const char* kGenericSymbol = "__xmlGenericError";
constexpr const char* kGenericContextSymbol = "__xmlGenericErrorContext";
constexpr const char* kStructuredSymbol = "__xmlStructuredError";
constexpr const char* kStructuredContextSymbol = "__xmlStructuredErrorContext";
template <class T>
T* slot_of(T* (*slot)()) {
    return slot();
}
#else
using GenericSlot = xmlGenericErrorFunc*;
using StructuredSlot = xmlStructuredErrorFunc*;
using ContextSlot = void**;
constexpr const char* kGenericSymbol = "xmlGenericError";
constexpr const char* kGenericContextSymbol = "xmlGenericErrorContext";
constexpr const char* kStructuredSymbol = "xmlStructuredError";
constexpr const char* kStructuredContextSymbol = "xmlStructuredErrorContext";
template <class T>
T* slot_of(T* slot) {
    return slot;
}
#endif

// libxml2 2.12 hands the structured handler a pointer to a const error.
#if LIBXML_VERSION >= 21200
using ReportedError = const xmlError*;
#else
using ReportedError = xmlErrorPtr;
#endif

struct XmlLibrary {
    decltype(&xmlInitParser) init_parser = nullptr;
    decltype(&xmlReadMemory) read_memory = nullptr;
    decltype(&xmlFreeDoc) free_doc = nullptr;
    decltype(&xmlDocGetRootElement) root_element = nullptr;
    decltype(&xmlNodeGetContent) node_content = nullptr;
    decltype(&xmlSetGenericErrorFunc) set_generic_error = nullptr;
    decltype(&xmlSetStructuredErrorFunc) set_structured_error = nullptr;
    FreeSlot free = nullptr;
    GenericSlot generic_error = nullptr;
    ContextSlot generic_error_context = nullptr;
    StructuredSlot structured_error = nullptr;
    ContextSlot structured_error_context = nullptr;
};

Result<XmlLibrary> load_xml_library(const std::string& soname) {
    auto why = [] {
        const char* text = dlerror();
        return std::string(text != nullptr ? text : "unknown error");
    };
    void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) return fail("libxml2 cannot be loaded (" + why() + ")");
    XmlLibrary lib;
    std::string missing;
    auto look_up = [&](auto& entry, const char* symbol) {
        (void)dlerror();
        void* address = dlsym(handle, symbol);
        if (address == nullptr && missing.empty()) missing = why();
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(address);
    };
    look_up(lib.init_parser, "xmlInitParser");
    look_up(lib.read_memory, "xmlReadMemory");
    look_up(lib.free_doc, "xmlFreeDoc");
    look_up(lib.root_element, "xmlDocGetRootElement");
    look_up(lib.node_content, "xmlNodeGetContent");
    look_up(lib.set_generic_error, "xmlSetGenericErrorFunc");
    look_up(lib.set_structured_error, "xmlSetStructuredErrorFunc");
    look_up(lib.free, kFreeSymbol);
    look_up(lib.generic_error, kGenericSymbol);
    look_up(lib.generic_error_context, kGenericContextSymbol);
    look_up(lib.structured_error, kStructuredSymbol);
    look_up(lib.structured_error_context, kStructuredContextSymbol);
    if (!missing.empty()) return fail("libxml2 cannot be loaded (" + missing + ")");
    return lib;
}

// libxml2 reports through process-wide handlers whatever a parser context does not take, and
// by default prints it (an encoding that fails to convert, say). While one document is read,
// every report goes to the first-error slot here instead; the handlers before are put back after.
class QuietXmlErrors {
public:
    explicit QuietXmlErrors(const XmlLibrary& lib)
        : lib_(lib),
          generic_(*slot_of(lib.generic_error)),
          generic_context_(*slot_of(lib.generic_error_context)),
          structured_(*slot_of(lib.structured_error)),
          structured_context_(*slot_of(lib.structured_error_context)) {
        lib_.set_generic_error(nullptr, &ignore_generic);
        lib_.set_structured_error(this, &keep_first);
    }
    ~QuietXmlErrors() {
        lib_.set_structured_error(structured_context_, structured_);
        lib_.set_generic_error(generic_context_, generic_);
    }
    QuietXmlErrors(const QuietXmlErrors&) = delete;
    QuietXmlErrors& operator=(const QuietXmlErrors&) = delete;

    // The first error met, as "line N: <libxml2's message>"; empty when none was reported.
    const std::string& first() const { return first_; }

private:
    static void ignore_generic(void*, const char*, ...) {}
    static void keep_first(void* self, ReportedError e) {
        auto* quiet = static_cast<QuietXmlErrors*>(self);
        if (!quiet->first_.empty() || e == nullptr || e->level < XML_ERR_ERROR) return;
        // On one line: some messages go on over a second ("...\nBytes: 0xFF ...").
        std::string message = e->message ? join(split_whitespace(e->message), " ") : "unknown error";
        quiet->first_ = e->line > 0 ? "line " + std::to_string(e->line) + ": " + message : message;
    }

    const XmlLibrary& lib_;
    xmlGenericErrorFunc generic_;
    void* generic_context_;
    xmlStructuredErrorFunc structured_;
    void* structured_context_;
    std::string first_;
};

// What stands in a definition's <name> besides its one piece of text, as a refusal words it.
std::optional<std::string_view> other_than_text(const xmlNode* node) {
    switch (node->type) {
        case XML_TEXT_NODE: return std::nullopt;
        case XML_COMMENT_NODE: return "a comment";
        case XML_PI_NODE: return "a processing instruction";
        case XML_ELEMENT_NODE: return "an element";
        case XML_CDATA_SECTION_NODE: return "a CDATA section";
        case XML_ENTITY_REF_NODE: return "an entity reference";
        default: return "markup";
    }
}

}  // namespace

Result<std::optional<std::string>> xml_root_child_text(std::string_view xml, std::string_view child) {
    return xml_root_child_text(xml, child, QM_LIBXML2_SONAME);
}

Result<std::optional<std::string>> xml_root_child_text(std::string_view xml, std::string_view child,
                                                       const std::string& soname) {
    if (xml.empty()) return fail("it is empty");
    // libvirt takes a definition as a C string: what follows a NUL byte (every character of a
    // UTF-16 or UTF-32 document) never reaches its reader.
    if (xml.find('\0') != std::string_view::npos) return fail("it holds a NUL byte");
    if (xml.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return fail("it is too large to read");
    auto lib = load_xml_library(soname);
    if (!lib) return unexpected(lib.error());
    // Idempotent. Never undone: the process ends soon after, and xmlCleanupParser while
    // anything might still use the library is what libxml2 warns against.
    lib->init_parser();
    QuietXmlErrors quiet(*lib);
    auto free_doc = [&](xmlDoc* doc) { lib->free_doc(doc); };
    // No encoding is forced and none is ignored: the document's own declaration decides, and
    // one that is not UTF-8 is refused below. Entities stay unsubstituted, nothing is loaded
    // from outside the buffer, and nothing is recovered from a document that is not well-formed.
    std::unique_ptr<xmlDoc, decltype(free_doc)> doc(
        lib->read_memory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        free_doc);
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
    if (doc->encoding != nullptr) {
        const std::string declared(reinterpret_cast<const char*>(doc->encoding));
        const std::string lower = to_lower_ascii(declared);
        if (lower != "utf-8" && lower != "utf8")
            return fail("it declares an encoding other than UTF-8 (" + declared + ")");
    }
    const xmlNode* root = lib->root_element(doc.get());
    if (root == nullptr) return fail("it has no root element");
    for (const xmlNode* n = root->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || n->ns != nullptr) continue;
        if (std::string_view(reinterpret_cast<const char*>(n->name)) != child) continue;
        // libvirt drops a text node of blanks that stands before markup (" <!---->prod" is
        // "prod" there): only a name of one piece of text reads alike both ways.
        for (const xmlNode* part = n->children; part != nullptr; part = part->next)
            if (auto other = other_than_text(part))
                return fail("its <" + std::string(child) + "> holds " + std::string(*other));
        if (n->children != nullptr && n->children->next != nullptr)
            return fail("its <" + std::string(child) + "> holds more than one piece of text");
        xmlChar* content = lib->node_content(n);
        if (content == nullptr) return std::optional<std::string>(std::string());
        std::string text(reinterpret_cast<const char*>(content));
        (*free_slot(lib->free))(content);
        return std::optional<std::string>(std::move(text));
    }
    return std::optional<std::string>();
}

}  // namespace qm
