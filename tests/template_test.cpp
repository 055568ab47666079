#include <gtest/gtest.h>

#include "service/template.h"

namespace {

TEST(Template, CrmHostTable)
{
    const struct {
        const char* url;
        const char* host;
    } cases[] = {
        {"http://10.0.0.5:81/crm/", "10.0.0.5:81"},
        {"https://crm.example", "crm.example"},
        {"crm.local/app", "crm.local/app"},
        {"", ""},
        {"//x/y", "x"},
        {"http://", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(crmHostOf(c.url), c.host) << c.url;
}

TEST(Template, RenderTable)
{
    const char* url = "http://10.0.0.5:81/crm/";
    const struct {
        const char* tpl;
        const char* crmUrl;
        int port;
        const char* userId;
        const char* expected;
    } cases[] = {
        {"no placeholders at all\n", url, 5050, "17", "no placeholders at all\n"},
        {"", url, 5050, "17", ""},
        {"host=%{HOST}% port=%{PORT}% user=%{USER_ID}%", url, 5050, "17", "host=10.0.0.5:81 port=5050 user=17"},
        {"%{CRM_URL}%", url, 5050, "17", "http://10.0.0.5:81/crm/"},
        {"[%{HOST}%][%{CRM_URL}%]", "", 5050, "17", "[][]"},
        {"[%{USER_ID}%]", url, 5050, "", "[]"},
        {"%{host}% %{NAME}% %{Port}%", url, 5050, "17", "%{host}% %{NAME}% %{Port}%"},
        {"end %{PORT", url, 5050, "17", "end %{PORT"},
        {"%{PORT}%%{PORT}%", url, 5050, "17", "50505050"},
        {"%{PORT}%%{HOST}%%{PORT}%", url, 1, "17", "110.0.0.5:811"},
        // A value is searched by later passes, never by its own.
        {"%{CRM_URL}%", "http://h/?u=%{USER_ID}%", 5050, "17", "http://h/?u=17"},
        {"%{USER_ID}%", url, 5050, "%{HOST}%", "%{HOST}%"},
        {"%{USER_ID}%", url, 5050, "a%{USER_ID}%b", "a%{USER_ID}%b"},
        {"%{HOST}%", "http://%{HOST}%/", 5050, "17", "%{HOST}%"},
        {"%{%{PORT}%}%", url, 5050, "17", "%{5050}%"},
        {"\xff\x01 %{USER_ID}%", url, 5050, "\xfe", "\xff\x01 \xfe"},
    };
    for (const auto& c : cases) {
        auto text = renderTemplate(c.tpl, c.crmUrl, c.port, c.userId);
        ASSERT_TRUE(text.has_value()) << c.tpl;
        EXPECT_EQ(*text, c.expected) << c.tpl;
    }
}

TEST(Template, AbsentInputGivesNothingButEmptyTemplateGivesEmptyText)
{
    EXPECT_FALSE(renderTemplate(nullptr, "", 1, "1").has_value());
    EXPECT_FALSE(renderTemplate("x", nullptr, 1, "1").has_value());
    EXPECT_FALSE(renderTemplate("x", "", 1, nullptr).has_value());
    auto empty = renderTemplate("", "", 1, "");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, "");
}

}  // namespace
