// Arguments quoted for a Windows command line, as the C runtime's parser
// reads them back: backslashes count only before a quote.
#include "tools/command_line_quoting.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CommandLineQuoting, EachArgumentReadsBackAsItWas) {
    struct Case {
        const wchar_t* argument;
        const wchar_t* quoted;
    };
    const Case cases[] = {
        {L"plain", L"plain"},
        {L"C:\\dir\\file.exe", L"C:\\dir\\file.exe"},  // no quotes, backslashes as they are
        {L"", L"\"\""},
        {L"two words", L"\"two words\""},
        {L"tab\there", L"\"tab\there\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"a\\\"b", L"\"a\\\\\\\"b\""},              // a\"b: the backslash doubled, the quote escaped
        {L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},   // a trailing backslash before the closing quote
        {L"x\\\\y z", L"\"x\\\\y z\""},             // backslashes before no quote stay single
    };
    for (const Case& c : cases) {
        std::wstring line = L"prog ";
        tessavine_command_line::appendQuoted(line, c.argument);
        EXPECT_EQ(line, std::wstring(L"prog ") + c.quoted);
    }
}

}  // namespace
