/*
 * Tests TradeConfig::LoadConfigFile, which reads an XML file into the record's fields and logs
 * failures as ERROR lines on stdout. Most checks are table-driven: each Case writes its text to a
 * scratch file and loads it into a Preloaded record. The test then compares the return value, the
 * captured output and every field against an Expect. Separate tests cover the limits on '<' count
 * and file size, port and trigger_time parsing, unreadable paths, relative paths, and GetInstance
 * handing every thread the same instance.
 */
#include <climits>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tradeconfig.h"
#include "testsupport.h"

namespace
{

// Expected log texts, matched after the "): " that ends the prefix of a log line.
const char kNoRoot[] = "XML需要root根元素";
const char kNoCloud[] = "没有找到leancloud的配置";
const char kTooMuchMarkup[] = "配置文件含有超过1024个'<',不予解析";
const char kTooLarge[] = "配置文件超过1048576字节,不予解析";

// The outcome of one load: the return value, the expected log text and each field's value
// afterwards.
struct Expect {
    bool result;
    const char* logged; // an ERROR line's text, or nullptr for none
    std::string ip;
    int port;
    std::string username;
    std::string password;
    std::string id;
    std::string key;
    std::string productID;
    std::string channelName;
    int trigger_time;
    std::string reg_class;
};

struct Case {
    const char* what;
    std::string xml;
    Expect expect;
};

// A record that already holds values, so "left unchanged" can be told from "reset".
TradeConfig Preloaded()
{
    // Every field holds a distinct non-default value, so a field the loader skips can be told from
    // one it resets.
    TradeConfig c;
    c.ip = "old-ip";
    c.port = 1;
    c.username = "old-user";
    c.password = "old-pwd";
    c.id = "old-id";
    c.key = "old-key";
    c.productID = "old-product";
    c.channelName = "old-channel";
    c.trigger_time = 12;
    c.reg_class = "old-class";
    return c;
}

// A complete LeanCloud element. Loaded expects exactly these values.
const std::string kCloud = R"(<LeanCloud id="app" key="secret" productID="P1" channelName="渠道A" )"
                           R"(trigger_time="30" reg_class="vip"/>)";

// A successful load with no log output: the given Quote fields plus kCloud's LeanCloud values.
Expect Loaded(std::string ip, int port, std::string user, std::string pwd)
{
    return { true, nullptr, ip, port, user, pwd, "app", "secret", "P1", "渠道A", 30, "vip" };
}

Expect BadPort(const std::string& quoted)
{
    // Each message is kept in a static vector of unique_ptr so the pointer stored in `logged`
    // stays valid after return. The heap string keeps its address even as the vector grows.
    static std::vector<std::unique_ptr<std::string>> texts;
    texts.push_back(std::make_unique<std::string>(
        "Quote 的 port 值 " + quoted + " 无效: 须为 1 到 65535 的十进制数字"));
    // A bad port still loads (result true) with port 0 and the other Quote fields untouched.
    Expect e = Loaded("old-ip", 0, "old-user", "old-pwd");
    e.logged = texts.back()->c_str();
    return e;
}

// A failed load that leaves every Preloaded value in place and logs kNoRoot. Other failures copy
// it and change only what differs.
const Expect kUntouched = { false, kNoRoot, "old-ip", 1, "old-user", "old-pwd", "old-id", "old-key",
    "old-product", "old-channel", 12, "old-class" };

std::string Repeat(const std::string& piece, size_t times)
{
    std::string all;
    // Reserving first avoids regrowing the string for the 1,000,000-piece repeats.
    all.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i)
        all += piece;
    return all;
}

std::vector<Case> Cases()
{
    const std::string quote
        = R"(<Quote name="main" ip="10.0.0.5" port="9000" username="u1" password="p&amp;1"/>)";
    Expect cloudMissing = kUntouched;
    cloudMissing.logged = kNoCloud;
    cloudMissing.ip = "10.0.0.5";
    cloudMissing.port = 9000;
    cloudMissing.username = "u1";
    cloudMissing.password = "p&1";
    Expect tooDeep = kUntouched;
    tooDeep.logged = kTooMuchMarkup;
    Expect tooLarge = kUntouched;
    tooLarge.logged = kTooLarge;
    // 100,000 opening tags: 300,000 bytes, far above 1,024 '<' but under the 1 MiB bound.
    const std::string flood = Repeat("<a>", 100000);
    // An empty ip is stored and logged, yet the load still returns true.
    Expect noIp = Loaded("", 1, "old-user", "old-pwd");
    noIp.logged = "Quote 的 ip 值 \"\" 无效: 缺少或为空";
    Expect notUtf8 = kUntouched;
    notUtf8.logged = "配置文件不是 UTF-8 编码的文本,不予解析";
    // Only id is set, so the other LeanCloud fields keep their old values and the load succeeds
    // silently.
    Expect onlyId = kUntouched;
    onlyId.result = true;
    onlyId.logged = nullptr;
    onlyId.id = "just-id";

    // Counts behind the limit cases: "1,024 '<'" is 1 (<root>) + 1 (Quote) + 1 (LeanCloud) + 510 +
    // 510 + 1 (</root>) = 1,024. "1,025 '<'" is 1 + 1 + 1 + 1,021 + 1 = 1,025. The root element
    // must be lower-case "root" and the document element. Only the first Quote counts, and a
    // syntax error after the closing root does not undo the load.
    return {
        { "complete file", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>" + quote + kCloud + "</root>",
            Loaded("10.0.0.5", 9000, "u1", "p&1") },
        { "comments and other elements first",
            "<!-- settings --><other/><root><x/>" + kCloud + quote + "</root>",
            Loaded("10.0.0.5", 9000, "u1", "p&1") },
        { "Root in other case", "<Root>" + quote + kCloud + "</Root>", kUntouched },
        { "root not at the top", "<cfg><root>" + quote + kCloud + "</root></cfg>", kUntouched },
        { "only LeanCloud", "<root>" + kCloud + "</root>", Loaded("old-ip", 1, "old-user", "old-pwd") },
        { "only Quote", "<root>" + quote + "</root>", cloudMissing },
        { "leancloud in lower case", "<root>" + quote + "<leancloud id=\"x\"/></root>", cloudMissing },
        { "two Quote elements: the first counts",
            "<root><Quote ip=\"1.1.1.1\" port=\"1111\"/><Quote ip=\"2.2.2.2\" port=\"2222\" username=\"u2\"/>"
                + kCloud + "</root>",
            Loaded("1.1.1.1", 1111, "old-user", "old-pwd") },
        { "absent attributes keep their fields", "<root><LeanCloud id=\"just-id\"/></root>", onlyId },
        // A port is digits only, 1 to 65535; anything else is 0 and logged.
        { "port with a leading blank", "<root><Quote port=\" 9000\"/>" + kCloud + "</root>",
            BadPort("\" 9000\"") },
        { "port followed by letters", "<root><Quote port=\"9000abc\"/>" + kCloud + "</root>",
            BadPort("\"9000abc\"") },
        { "port of letters only", "<root><Quote port=\"abc\"/>" + kCloud + "</root>", BadPort("\"abc\"") },
        { "port with a sign", "<root><Quote port=\"+8080\"/>" + kCloud + "</root>", BadPort("\"+8080\"") },
        { "empty port", "<root><Quote port=\"\"/>" + kCloud + "</root>", BadPort("\"\"") },
        { "port 0", "<root><Quote port=\"0\"/>" + kCloud + "</root>", BadPort("\"0\"") },
        { "port 65536", "<root><Quote port=\"65536\"/>" + kCloud + "</root>", BadPort("\"65536\"") },
        { "port 65535", "<root><Quote port=\"65535\"/>" + kCloud + "</root>",
            Loaded("old-ip", 65535, "old-user", "old-pwd") },
        { "empty ip", "<root><Quote ip=\"\"/>" + kCloud + "</root>", noIp },
        { "UTF-16", std::string("\xff\xfe<\0r\0o\0o\0t\0/\0>\0", 16), notUtf8 },
        { "a byte that is not UTF-8", "<root><Quote username=\"\xd3\xc3\"/>" + kCloud + "</root>", notUtf8 },
        { "syntax error after the root", "<root>" + quote + kCloud + "</root><broken",
            Loaded("10.0.0.5", 9000, "u1", "p&1") },
        { "not XML at all", "\x01\x02 this is not xml {", kUntouched },
        // Line ends of a Windows editor read as line feeds, inside values too.
        { "CR LF and CR line ends",
            "<root>\r\n<Quote ip=\"10.0.0.5\" port=\"9000\" username=\"u\r\n1\" password=\"p\r1\"/>\r\n"
                + kCloud + "\r\n</root>\r\n",
            Loaded("10.0.0.5", 9000, "u\n1", "p\n1") },
        // Every level the parser descends begins at a '<': 1,024 of them are
        // read however they nest, one more is refused unparsed, whatever
        // markup around them would make a scan of the text read them otherwise.
        { "1,024 '<', 511 levels",
            "<root>" + quote + kCloud + Repeat("<a>", 510) + Repeat("</a>", 510) + "</root>",
            Loaded("10.0.0.5", 9000, "u1", "p&1") },
        { "1,025 '<'", "<root>" + quote + kCloud + Repeat("<a x='1'/>", 1021) + "</root>", tooDeep },
        { "100,000 levels, closed", "<root>" + flood + Repeat("</a>", 100000) + quote + kCloud + "</root>",
            tooDeep },
        { "after a processing instruction", "<root>" + quote + kCloud + "<?x>" + flood, tooDeep },
        { "in a comment", "<root>" + quote + kCloud + "<!--" + flood + "-->", tooDeep },
        { "in CDATA", "<root>" + quote + kCloud + "<x><![CDATA[" + flood + "]]></x></root>", tooDeep },
        { "after a declaration with '>' inside",
            "<!DOCTYPE root [<!ENTITY g \">\">]>" + flood + "<root>" + quote + kCloud + "</root>", tooDeep },
        { "in attribute values", "<root>" + quote + kCloud + "<y v=\"" + flood + "\"/></root>", tooDeep },
        { "1,000,000 levels, never closed: too large", "<root>" + quote + kCloud + Repeat("<b>", 1000000),
            tooLarge },
        { "1 MiB and one byte of blanks", "<root>" + quote + kCloud + "</root>" + std::string(1 << 20, ' '),
            tooLarge },
        // Under the bound, what only looks like nesting does not count.
        { "markup in comments, CDATA, values and declarations",
            "<?xml version=\"1.0\"?><!DOCTYPE root><root>" + quote + kCloud + "<!--" + Repeat("<a>", 200)
                + "--><x><![CDATA[" + Repeat("<a>", 200) + "]]></x><y v=\"" + Repeat("<a>", 100)
                + "/>\" w='>'/><?pi " + Repeat("<a>", 100) + "?>" + Repeat("<e k=\"v\"/>", 200) + "</root>",
            Loaded("10.0.0.5", 9000, "u1", "p&1") },
        { "empty file", "", kUntouched },
    };
}

int TriggerTimeAfter(const std::string& value)
{
    // Only trigger_time is written, so a value that reads as nothing leaves Preloaded's 12 in
    // place.
    ScratchDir dir;
    std::ofstream(dir / "TradeConfig.xml") << "<root><LeanCloud trigger_time=\"" << value << "\"/></root>";
    TradeConfig config = Preloaded();
    EXPECT_TRUE(config.LoadConfigFile(dir / "TradeConfig.xml"));
    return config.trigger_time;
}

} // namespace

TEST(TradeConfig, StartsEmpty)
{
    const TradeConfig config;
    EXPECT_TRUE(config.ip.empty() && config.username.empty() && config.password.empty());
    EXPECT_TRUE(config.id.empty() && config.key.empty() && config.productID.empty());
    EXPECT_TRUE(config.channelName.empty() && config.reg_class.empty());
    EXPECT_EQ(config.port, 0);
    EXPECT_EQ(config.trigger_time, 0);
    EXPECT_FALSE(config.bannerSwitchFlag);
    EXPECT_TRUE(config.bootPageList.empty());
    EXPECT_TRUE(config.bannerList.empty());
    const BannerRecord banner;
    EXPECT_EQ(banner.interval, 0);
}

TEST(TradeConfig, LoadConfigFile)
{
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        // Binary mode writes CR, NUL and non-UTF-8 bytes exactly as given.
        std::ofstream(dir / "TradeConfig.xml", std::ios::binary) << c.xml;
        TradeConfig config = Preloaded();

        // The loader logs to stdout, so output is captured around the single call.
        testing::internal::CaptureStdout();
        const bool result = config.LoadConfigFile(dir / "TradeConfig.xml");
        const std::string out = testing::internal::GetCapturedStdout();

        const Expect& e = c.expect;
        EXPECT_EQ(result, e.result);
        if (e.logged) {
            // The line must carry the ERROR tag and the loader's source file name, and the text
            // must end the line.
            EXPECT_NE(out.find(std::string(" [ERROR] tradeconfig.cpp(")), std::string::npos) << out;
            EXPECT_NE(out.find(std::string("): ") + e.logged + "\n"), std::string::npos) << out;
        } else {
            // A successful load writes nothing at all.
            EXPECT_EQ(out, "");
        }
        EXPECT_EQ(config.ip, e.ip);
        EXPECT_EQ(config.port, e.port);
        EXPECT_EQ(config.username, e.username);
        EXPECT_EQ(config.password, e.password);
        EXPECT_EQ(config.id, e.id);
        EXPECT_EQ(config.key, e.key);
        EXPECT_EQ(config.productID, e.productID);
        EXPECT_EQ(config.channelName, e.channelName);
        EXPECT_EQ(config.trigger_time, e.trigger_time);
        EXPECT_EQ(config.reg_class, e.reg_class);
    }
}

TEST(TradeConfig, MissingOrUnreadableFileIsNamedInTheLog)
{
    ScratchDir dir;
    TradeConfig config = Preloaded();
    // Missing, or a folder or a device where the file should be.
    const struct {
        std::string path;
        const char* why;
    } cases[] = { { dir / "absent.xml", "文件不存在" }, { dir.path(), "不是普通文件" },
        { "/dev/zero", "不是普通文件" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(config.LoadConfigFile(c.path));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("): 无法读取配置文件 " + c.path + ": " + c.why), std::string::npos) << out;
        // A read failure is reported alone, without the root message that parsing empty text would
        // give.
        EXPECT_EQ(out.find(kNoRoot), std::string::npos) << out;
        // The record is left as it was after every failed read.
        EXPECT_EQ(config.ip, "old-ip");
    }
}

TEST(TradeConfig, TriggerTimeIsReadLikeScanf)
{
    struct Case {
        const char* value;
        int expected;
    };
    // Trace: "60s" reads 60 and stops at the letter. "abc" and "" match nothing, so 12 stays.
    // "0x10" reads as decimal 0 and stops at 'x'. Values out of range clamp to INT_MAX or INT_MIN.
    const Case cases[] = {
        { "30", 30 },
        { "  45", 45 },
        { "60s", 60 },
        { "-5", -5 },
        { "+7", 7 },
        { "abc", 12 },
        { "", 12 },
        { "0x10", 0 },
        { "2147483647", INT_MAX },
        { "99999999999999999999", INT_MAX },
        { "-99999999999999999999", INT_MIN },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(TriggerTimeAfter(c.value), c.expected);
    }
    // Absent from a fresh record: stays 0.
    ScratchDir dir;
    std::ofstream(dir / "TradeConfig.xml") << "<root><LeanCloud id=\"a\"/></root>";
    TradeConfig config;
    EXPECT_TRUE(config.LoadConfigFile(dir / "TradeConfig.xml"));
    // A fresh record starts at 0 and an absent attribute leaves it there.
    EXPECT_EQ(config.trigger_time, 0);
}

TEST(TradeConfig, RelativePathResolvesAgainstTheWorkingDirectory)
{
    ScratchDir dir;
    std::ofstream(dir / "TradeConfig.xml")
        << "<root><Quote ip=\"127.0.0.1\" port=\"7001\"/>" << kCloud << "</root>";
    // The directory is restored before the result is checked, so later tests run in the original
    // directory even when the load fails.
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    TradeConfig config;
    const bool result = config.LoadConfigFile("TradeConfig.xml");
    ASSERT_EQ(chdir(old), 0);
    EXPECT_TRUE(result);
    EXPECT_EQ(config.ip, "127.0.0.1");
    EXPECT_EQ(config.port, 7001);
}

TEST(TradeConfig, OneInstanceForEveryThread)
{
    std::vector<TradeConfig*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = TradeConfig::GetInstance(); });
    for (auto& t : threads)
        t.join();
    const std::set<TradeConfig*> distinct(seen.begin(), seen.end());
    ASSERT_EQ(distinct.size(), 1u);
    EXPECT_NE(*distinct.begin(), nullptr);
    EXPECT_EQ(*distinct.begin(), TradeConfig::GetInstance());
}
