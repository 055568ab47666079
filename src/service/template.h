// Renders the per-user client file from the template loaded at start.
#pragma once

#include <optional>
#include <string>

// The host piece of the CRM URL: what lies between the first "//" and the
// next "/" (the whole URL when it has no "//").
std::string crmHostOf(const char* crmUrl);

// Fills in %{HOST}%, %{PORT}%, %{CRM_URL}% and %{USER_ID}%, in that order.
// Nothing when an input is absent; an empty template gives empty text.
std::optional<std::string> renderTemplate(const char* templateText, const char* crmUrl, int port, const char* userId);
