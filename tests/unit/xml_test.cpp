#include "utils/xml.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Xml, QuotedValuesAfterAKey) {
    struct Case {
        const char* line;
        const char* key;
        std::optional<std::string> absent, rest;
    };
    const Case cases[] = {
        {"<source network='lab'/>", "network='", "lab", "lab"},
        {"<source network='lab", "network='", std::nullopt, "lab"},
        {"<source network=\"lab\"/>", "network='", std::nullopt, std::nullopt},
        {"<mac address='52:54:00:aa:00:01'/><x address='no'/>", "address='", "52:54:00:aa:00:01", "52:54:00:aa:00:01"},
        {"<source network='it&apos;s'/>", "network='", "it&apos;s", "it&apos;s"},
        {"<source network=''/>", "network='", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted_after(c.line, c.key, UnclosedQuote::Absent), c.absent) << c.line;
        EXPECT_EQ(quoted_after(c.line, c.key, UnclosedQuote::RestOfLine), c.rest) << c.line;
    }
    EXPECT_EQ(attribute_after("<source network='it&apos;s'/>", "network='", UnclosedQuote::Absent), "it's");
    EXPECT_EQ(attribute_after("<source bridge='a&amp;b", "bridge='", UnclosedQuote::RestOfLine), "a&b");
    EXPECT_EQ(attribute_after("<source bridge='a&amp;b", "bridge='", UnclosedQuote::Absent), std::nullopt);
    EXPECT_EQ(attribute_after("<source/>", "bridge='", UnclosedQuote::RestOfLine), std::nullopt);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The root's own <name>, read as libvirt reads a definition (libxml2, no entity substitution);
// the name is never trimmed. What libxml2 does not take, any document type declaration, and
// what libvirt may read otherwise (an encoding declaration other than UTF-8, a NUL byte) are
// refused.
TEST(Xml, TheRootsOwnChildText) {
    using std::string_literals::operator""s;
    struct Case {
        const char* what;
        std::string xml;
        std::optional<std::string> name;  // when read
        const char* refusal = nullptr;    // the start of the error when refused
    };
    const Case cases[] = {
        {"plain", "<network><name>lab</name></network>", "lab"},
        // Read byte by byte and decoded as declared, these give two different first <name>s:
        // libvirt on Debian defines what the bytes spell, other libxml2 releases what the
        // declaration decodes.
        {"UTF-7 declaration",
         "<?xml version='1.0' encoding='UTF-7'?><network>+ADw-name+AD4-prod+ADw-/name+AD4-<name>lab</name></network>",
         std::nullopt, "it declares an encoding other than UTF-8 (UTF-7)"},
        {"UTF-7 declaration, the other way round",
         "<?xml version='1.0' encoding='UTF-7'?><network>+ADw-name+AD4-lab+ADw-/name+AD4-<name>prod</name></network>",
         std::nullopt, "it declares an encoding other than UTF-8 (UTF-7)"},
        {"Latin-1 declaration over UTF-8 bytes",
         "<?xml version='1.0' encoding='ISO-8859-1'?><network><name>caf\xC3\xA9</name></network>", std::nullopt,
         "it declares an encoding other than UTF-8 (ISO-8859-1)"},
        {"UTF-8 declaration in lower case", "<?xml version='1.0' encoding='utf-8'?><network><name>lab</name></network>",
         "lab"},
        {"byte order mark", "\xEF\xBB\xBF<network><name>lab</name></network>", "lab"},
        {"UTF-16 with a byte order mark", "\xFF\xFE<\0n\0/\0>\0"s, std::nullopt, "it holds a NUL byte"},
        {"UTF-16 declaration over UTF-8 bytes",
         "<?xml version='1.0' encoding='UTF-16'?><network><name>lab</name></network>", std::nullopt,
         "it is not well-formed XML"},
        {"padded", "<network><name> prod </name></network>", " prod "},
        {"carriage return by reference", "<network><name>prod&#13;</name></network>", "prod\r"},
        {"tab by reference", "<network><name>&#9;prod</name></network>", "\tprod"},
        {"a line end as written is normalised", "<network><name>prod\r\n</name></network>", "prod\n"},
        {"internal DTD with an entity", "<!DOCTYPE network [<!ENTITY e 'lab'>]><network><name>&e;</name></network>",
         std::nullopt, "it has a document type declaration"},
        {"external DTD", "<!DOCTYPE network SYSTEM 'http://example.invalid/n.dtd'><network><name>lab</name></network>",
         std::nullopt, "it has a document type declaration"},
        {"an entity nobody defined", "<network><name>&e;</name></network>", std::nullopt,
         "it is not well-formed XML (line 1: "},
        {"in a comment",
         "<?xml version='1.0'?>\n<!-- x --><network><!-- <name>lab</name> --><name>prod</name></network>", "prod"},
        {"references", "<network><name>a&lt;b&amp;&#x41;&#66;</name></network>", "a<b&AB"},
        // libvirt drops the blanks before markup and defines "prod"; read as text they are " prod".
        {"blanks, then a comment", "<network><name> <!---->prod</name></network>", std::nullopt,
         "its <name> holds a comment"},
        {"blanks, then a processing instruction", "<network><name> <?q?>prod</name></network>", std::nullopt,
         "its <name> holds a processing instruction"},
        {"blanks, then an element", "<network><name> <b/>prod</name></network>", std::nullopt,
         "its <name> holds an element"},
        {"blanks, then CDATA", "<network><name> <![CDATA[]]>prod</name></network>", std::nullopt,
         "its <name> holds a CDATA section"},
        {"CDATA alone", "<network><name><![CDATA[prod]]></name></network>", std::nullopt,
         "its <name> holds a CDATA section"},
        {"a comment after the text", "<network><name>prod<!-- x --></name></network>", std::nullopt,
         "its <name> holds a comment"},
        {"nested deeper", "<network><forward><name>lab</name></forward><name>prod</name></network>", "prod"},
        {"a namespaced name is not it",
         "<network xmlns:q='urn:q'><q:name>lab</q:name><name>prod</name></network>", "prod"},
        {"a default namespace on the root", "<network xmlns='urn:q'><name>lab</name></network>", std::nullopt},
        {"the first of two", "<network><name>a</name><name>b</name></network>", "a"},
        {"an element inside", "<network><name>a<b>c</b>d</name></network>", std::nullopt,
         "its <name> holds an element"},
        {"markup in another child does not count", "<network><name>lab</name><bridge><!-- x --></bridge></network>",
         "lab"},
        {"quoted markup and a processing instruction",
         "<network a='x>y' b=\"/>\"><?pi <name>no</name>?><name/></network>", ""},
        {"no name", "<network><uuid>1</uuid></network>", std::nullopt},
        {"empty root", "<network/>", std::nullopt},
        {"end tag that does not match", "<network><name>a</network>", std::nullopt, "it is not well-formed XML"},
        {"comment without its end", "<network><!-- <name>lab</name></network>", std::nullopt,
         "it is not well-formed XML"},
        {"root not closed", "<network><name>lab</name>", std::nullopt, "it is not well-formed XML"},
        {"two roots", "<network/><network><name>b</name></network>", std::nullopt, "it is not well-formed XML"},
        {"an encoding libxml2 does not know",
         "<?xml version='1.0' encoding='X-NONE'?><network><name>lab</name></network>", std::nullopt,
         "it is not well-formed XML"},
        {"bytes that are not UTF-8", "<network><name>\xFF</name></network>", std::nullopt,
         "it is not well-formed XML"},
        {"empty", "", std::nullopt, "it is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = xml_root_child_text(c.xml, "name");
        if (c.refusal) {
            ASSERT_FALSE(r) << (r && *r ? **r : "(none)");
            EXPECT_TRUE(r.error().message.starts_with(c.refusal)) << r.error().message;
        } else {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, c.name);
        }
    }
}

// libxml2 prints what it cannot hand to a parser context (a failed encoding conversion) on
// standard error unless told otherwise; the reader keeps the reason and prints nothing.
TEST(Xml, TheReaderPrintsNothingOfItsOwn) {
    testing::internal::CaptureStderr();
    auto bad_utf7 = xml_root_child_text("<?xml version='1.0' encoding='UTF-7'?><network><name>+\xFF\xFE-</name></network>",
                                        "name");
    auto unclosed = xml_root_child_text("<network><name>a</network>", "name");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // libxml2's own words, kept on one line.
    ASSERT_FALSE(bad_utf7);
    EXPECT_TRUE(bad_utf7.error().message.starts_with("it is not well-formed XML (input conversion failed"))
        << bad_utf7.error().message;
    ASSERT_FALSE(unclosed);
    EXPECT_TRUE(unclosed.error().message.starts_with("it is not well-formed XML (line 1: Opening and ending tag"))
        << unclosed.error().message;
    EXPECT_EQ(unclosed.error().message.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// libxml2 is opened where a definition is read; when it cannot be, the document cannot be read
// and says why.
TEST(Xml, ALibraryThatCannotBeLoadedIsSaidAsTheReason) {
    auto missing = xml_root_child_text("<network><name>lab</name></network>", "name", "libxml2-not-here.so.2");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "libxml2 cannot be loaded (libxml2-not-here.so.2: cannot open shared object file: No such file or "
              "directory)");
    // A library that opens but lacks an entry point is as good as none.
    auto lacking = xml_root_child_text("<network><name>lab</name></network>", "name", "libc.so.6");
    ASSERT_FALSE(lacking);
    EXPECT_TRUE(lacking.error().message.starts_with("libxml2 cannot be loaded (")) << lacking.error().message;
    EXPECT_NE(lacking.error().message.find("undefined symbol: xmlInitParser"), std::string::npos)
        << lacking.error().message;
    // The library the program was built against reads the same document.
    auto built_against = xml_root_child_text("<network><name>lab</name></network>", "name");
    ASSERT_TRUE(built_against) << built_against.error().message;
    EXPECT_EQ(*built_against, std::optional<std::string>("lab"));
}

}  // namespace
}  // namespace qm
