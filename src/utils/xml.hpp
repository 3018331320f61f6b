// The little XML the program reads and writes: escaping, quoted attribute values read off
// single lines of virsh's output, and the text of one child of a definition's root (libxml2,
// opened at the first definition read).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/expected.hpp"

namespace qm {

// Escapes ' " < > & so a name can stand inside an attribute or element.
std::string xml_escape(std::string_view text);
// Reverses xml_escape (the five named entities only; anything else is kept as it stands).
std::string xml_unescape(std::string_view text);

// What a value without its closing quote gives: nothing, or the rest of the line.
enum class UnclosedQuote { Absent, RestOfLine };

// The text after the first `key` in line (say "network='") up to the next single quote,
// as it stands (not unescaped). Absent when line has no `key`.
std::optional<std::string> quoted_after(std::string_view line, std::string_view key, UnclosedQuote unclosed);
// The same value unescaped (xml_unescape): an attribute value as the definition means it.
std::optional<std::string> attribute_after(std::string_view line, std::string_view key, UnclosedQuote unclosed);

// The text of the root element's first `child` element that has no namespace (a direct child,
// not one nested deeper), read with libxml2 as libvirt reads a definition: references are
// decoded, line ends normalised; nothing is trimmed.
// Absent when the root has no such child. An error, worded to follow "it" (the document), when
// libvirt might read it otherwise or not at all: a NUL byte, a document that is not
// well-formed, one with a document type declaration (internal or external subset: it may
// define entities), one that declares an encoding other than UTF-8, or a child that holds
// anything but one piece of text (a comment, processing instruction, element or CDATA section:
// libvirt drops blanks that stand before such markup). Also an error when libxml2 cannot be
// loaded; it is opened here, at the first document read, never at start.
Result<std::optional<std::string>> xml_root_child_text(std::string_view xml, std::string_view child);
// The same with libxml2 opened under `soname` instead of the one the program was built against.
Result<std::optional<std::string>> xml_root_child_text(std::string_view xml, std::string_view child,
                                                       const std::string& soname);

}  // namespace qm
