// The template rules stated on their own, as the reference that the tests and
// the fuzzers check the daemon's rendering (service/template.h) against:
// written apart from the daemon's code, a placeholder at a time, in place.
#pragma once

#include <optional>
#include <string>

// The host piece of a CRM URL: what lies between the first "//" and the next
// "/" (the whole URL when it has no "//").
std::string referenceHost(const std::string& crmUrl);

// %{HOST}%, %{PORT}%, %{CRM_URL}% and %{USER_ID}% filled in, in that order:
// each pass sees what the earlier ones inserted, never what it inserts
// itself. Nothing when an input is absent; an empty template gives empty
// text.
std::optional<std::string> renderTemplate(const char* templateText, const char* crmUrl, int port, const char* userId);
