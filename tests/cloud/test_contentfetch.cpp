/*
 * Tests TradeConfig's boot-page, channel and banner fetches against the fixture's server. The
 * cases cover how rows are listed, how pictures are downloaded into the BootPage and banner
 * folders, and the bounds on replies, pictures and log output. SetUp records the day log's size so
 * NewLog returns only text written since then, and each case slices again from its own offset.
 * ReplyWith queues a canned answer for class queries that takes precedence over what WriteClass
 * stored, and WriteFile serves picture bytes under /files/. HttpClient::SetLimits and
 * BeginContentFetch set a download budget shared by every picture, which a boot-page fetch starts
 * again.
 */
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "cloudfixture.h"
#include "logger.h"
#include "tradeconfig.h"

namespace
{

namespace fs = std::filesystem;

// The file is read in binary so picture bytes such as CR LF compare exactly. A file that cannot be
// opened reads as an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ContentFetchTest : public CloudFixture
{
protected:
    void SetUp() override
    {
        CloudFixture::SetUp();
        m_logPath = Logger::GetInstance()->DayFilePath();
        // Only the log's size is stored as an offset, so lines left by earlier tests never match
        // this test's searches.
        m_logStart = ReadFile(m_logPath).size();
    }

    // Log lines written since the test began.
    std::string NewLog() const { return ReadFile(m_logPath).substr(m_logStart); }

    // A reply the service gives for any class query, once per fetch.
    void ReplyWith(const std::string& body, int times = 1)
    {
        // The prefix matches every class query. times is the number of fetches this answer serves,
        // so a test that runs two or three fetches passes 2 or 3.
        server.AddFault(Fault("/1.1/classes/", body, times));
    }

    // A picture row of the test's product.
    static std::string Row(const std::string& url, const std::string& imageName, const std::string& imageUrl,
        const std::string& extra = "")
    {
        // extra is spliced in raw, just before the closing brace, so it must begin with a comma.
        return "{\"productID\":\"prod-1\",\"url\":\"" + url + "\",\"image\":{\"name\":\"" + imageName
            + "\",\"url\":\"" + imageUrl + "\"}" + extra + "}";
    }

    // This is the shared singleton, so its lists and flag carry over between cases; each case
    // clears what it checks.
    TradeConfig* config = TradeConfig::GetInstance();
    std::string m_logPath;
    size_t m_logStart = 0;
};

// Of the two rows, only the one with the later updatedAt is listed. Its relative picture path is
// joined to the server's base URL. The second request recorded is the picture download.
TEST_F(ContentFetchTest, BootPageIsListedAndItsPictureDownloaded)
{
    // The length is given explicitly, and the bytes include CR LF and 0x1a, so any altered byte in
    // the download shows up in the comparison.
    const std::string picture("\x89PNG\r\n\x1a\nboot", 12);
    server.WriteFile("boot.png", picture);
    server.WriteClass("BootPageConfig",
        "[" + Row("http://old", "old.png", "/files/old.png", ",\"updatedAt\":\"2024-01-01\"") + ","
            + Row("http://link", "boot.png", "/files/boot.png", ",\"updatedAt\":\"2024-06-01\"") + "]");
    EXPECT_TRUE(config->FetchBootPageConfig());
    ASSERT_EQ(config->bootPageList.size(), 1u);
    const BootPageRecord& r = config->bootPageList[0];
    EXPECT_EQ(r.imageName, "boot.png");
    EXPECT_EQ(r.url, "http://link");
    EXPECT_EQ(r.imageUrl, server.BaseUrl() + "/files/boot.png");
    EXPECT_EQ(ReadFile("BootPage/boot.png"), picture);

    Json::Value requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["target"].asString(),
        "/1.1/classes/BootPageConfig?where=%7B%22productID%22%3A%22prod-1%22%7D&limit=1&&order=-updatedAt&&");
    EXPECT_EQ(requests[1]["target"].asString(), "/files/boot.png");
}

// Success needs exactly one well-formed row. A picture that fails to download still counts as
// success and keeps the row, while two rows are listed but reported as failure.
TEST_F(ContentFetchTest, BootPageOutcomes)
{
    struct Case {
        const char* what;
        std::string reply; // "" : the stand-in's own answer from an empty class
        bool result;
        size_t listed;
        bool downloadError;
    };
    const Case cases[] = {
        { "no row", "", false, 0, false },
        { "picture fails", "{\"results\":[" + Row("u", "a.png", "https://127.0.0.1:1/a.png") + "]}", true, 1,
            true },
        { "two rows", "{\"results\":[" + Row("u", "", "") + "," + Row("v", "", "") + "]}", false, 2, false },
        { "not json", "<html>oops</html>", false, 0, false },
        { "results not a list", "{\"results\":{\"url\":\"u\"}}", false, 0, false },
        { "row not an object", "{\"results\":[\"u\",7]}", false, 0, false },
        { "url an array", "{\"results\":[{\"url\":[1],\"image\":{\"name\":\"a.png\"}}]}", false, 0, false },
        { "image a text", "{\"results\":[{\"url\":\"u\",\"image\":\"a.png\"}]}", false, 0, false },
        { "top level array", "[{\"results\":[]}]", false, 0, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config->bootPageList.clear();
        fs::remove_all("BootPage");
        const size_t logBefore = NewLog().size();
        if (!c.reply.empty())
            ReplyWith(c.reply);
        EXPECT_EQ(config->FetchBootPageConfig(), c.result);
        EXPECT_EQ(config->bootPageList.size(), c.listed);
        // The folder exists even when the query fails or returns nothing.
        EXPECT_TRUE(fs::is_directory("BootPage")); // made before the query
        const std::string log = NewLog().substr(logBefore);
        // The download-error message must appear only in the case whose picture address points at
        // a closed port.
        EXPECT_EQ(log.find("下载文件错误") != std::string::npos, c.downloadError) << log;
    }
    EXPECT_NE(NewLog().find("json parse error: <html>oops</html>"), std::string::npos);
}

// A true flag or the number 1 turns the switch on, and a missing flag turns it off, all as
// successes. A text flag, another product's row, or an absent class fail and leave the previous
// value untouched.
TEST_F(ContentFetchTest, ChannelSwitch)
{
    struct Case {
        const char* what;
        std::string rows; // the class's content
        bool before;
        bool result;
        bool after;
    };
    const Case cases[] = {
        { "on", "[{\"productID\":\"prod-1\",\"bannerSwitchFlag\":true}]", false, true, true },
        { "off", "[{\"productID\":\"prod-1\",\"bannerSwitchFlag\":false}]", true, true, false },
        { "missing flag", "[{\"productID\":\"prod-1\"}]", true, true, false },
        { "number flag", "[{\"productID\":\"prod-1\",\"bannerSwitchFlag\":1}]", false, true, true },
        { "text flag", "[{\"productID\":\"prod-1\",\"bannerSwitchFlag\":\"yes\"}]", false, false, false },
        { "other product", "[{\"productID\":\"prod-2\",\"bannerSwitchFlag\":true}]", false, false, false },
        { "no class", "", true, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the stored class file makes the class absent on the server.
        if (c.rows.empty())
            fs::remove(server.ContentDir() + "/channelConfig.json");
        else
            server.WriteClass("channelConfig", c.rows);
        config->bannerSwitchFlag = c.before;
        EXPECT_EQ(config->FetchChannelConfig(), c.result);
        EXPECT_EQ(config->bannerSwitchFlag, c.after);
    }
    // The channel fetch downloads nothing, so it must create neither picture folder.
    EXPECT_FALSE(fs::exists("BootPage") || fs::exists("banner")); // no folder for the channel

    // Two rows (the service would send one at most) count as failure.
    config->bannerSwitchFlag = false;
    const size_t logBefore = NewLog().size();
    ReplyWith("{\"results\":[{\"bannerSwitchFlag\":true},{\"bannerSwitchFlag\":true}]}");
    EXPECT_FALSE(config->FetchChannelConfig());
    EXPECT_FALSE(config->bannerSwitchFlag);
    EXPECT_NE(NewLog().substr(logBefore).find("请求产品渠道配置失败！！"), std::string::npos);

    ReplyWith("not json");
    EXPECT_FALSE(config->FetchChannelConfig());
    EXPECT_NE(NewLog().find("json parse error: not json"), std::string::npos);

    // A reply of nearly the whole bound is not echoed whole.
    const size_t beforeLong = NewLog().size();
    const std::string longReply = "not json " + std::string(1000 * 1000, 'x');
    // Here the reply body is 1,000,009 bytes. The logged echo keeps its start and adds a marker
    // giving the full size, and the whole log stays under twice kLogTextLimit.
    ReplyWith(longReply);
    EXPECT_FALSE(config->FetchChannelConfig());
    const std::string log = NewLog().substr(beforeLong);
    EXPECT_NE(log.find("json parse error: not json xxx"), std::string::npos);
    EXPECT_NE(log.find("...(cut, " + std::to_string(longReply.size()) + " bytes)"), std::string::npos);
    EXPECT_LT(log.size(), 2 * kLogTextLimit);
}

TEST_F(ContentFetchTest, BannerRowsAndTheirIntervals)
{
    const std::string gif = "GIF89a-banner";
    server.WriteFile("ad.gif", gif);
    server.WriteClass(
        "BannerConfig", "[" + Row("http://ad", "ad.gif", "/files/ad.gif", ",\"interval\":5") + "]");
    // The interval is read as an integer, so a value of 5 comes through as 5.
    EXPECT_TRUE(config->FetchBannerConfig());
    ASSERT_EQ(config->bannerList.size(), 1u);
    EXPECT_EQ(config->bannerList[0].imageName, "ad.gif");
    EXPECT_EQ(config->bannerList[0].url, "http://ad");
    EXPECT_EQ(config->bannerList[0].imageUrl, server.BaseUrl() + "/files/ad.gif");
    EXPECT_EQ(config->bannerList[0].interval, 5);
    EXPECT_EQ(ReadFile("banner/ad.gif"), gif);

    struct Case {
        const char* what;
        std::string reply;
        bool result;
        size_t added;
        int interval;
    };
    // A fractional interval is truncated, so 2.7 becomes 2. A text interval or one too large for
    // an int fails the whole fetch and adds no row.
    const Case cases[] = {
        { "missing interval", "{\"results\":[" + Row("u", "b.gif", "/files/ad.gif") + "]}", true, 1, 0 },
        { "real interval", "{\"results\":[" + Row("u", "b.gif", "/files/ad.gif", ",\"interval\":2.7") + "]}",
            true, 1, 2 },
        { "text interval", "{\"results\":[" + Row("u", "b.gif", "", ",\"interval\":\"5\"") + "]}", false, 0,
            0 },
        { "huge interval", "{\"results\":[" + Row("u", "b.gif", "", ",\"interval\":99999999999") + "]}",
            false, 0, 0 },
        { "not json", "<html>", false, 0, 0 },
        { "empty reply", "", false, 0, 0 },
        // Cut short: the rows read before the fault are kept.
        { "truncated", "{\"results\":[{\"url\":\"u\",\"interval\":3,\"image\":{\"name\":\"ba", true, 1, 3 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config->bannerList.clear();
        // Unlike the boot-page cases, an empty string is queued here too, so the empty reply
        // itself is what gets served.
        ReplyWith(c.reply);
        EXPECT_EQ(config->FetchBannerConfig(), c.result);
        ASSERT_EQ(config->bannerList.size(), c.added);
        if (c.added) {
            EXPECT_EQ(config->bannerList[0].interval, c.interval);
        }
    }
    EXPECT_NE(NewLog().find("json parse error: <html>"), std::string::npos);
}

TEST_F(ContentFetchTest, PictureNamesThatLeaveTheFolderAreNotDownloaded)
{
    server.WriteFile("x.png", "picture");
    fs::create_directories("sub");
    // Each name either climbs out of the folder, names a path below it, is absolute, or is blank
    // or just dots. The last one adds a 100,000-character name to test how the log is cut.
    const std::string names[] = { "../x.png", "", ".", "..", "sub/x.png", "..\\\\x.png", "/tmp/x.png",
        "sub/" + std::string(100000, 'n') };
    for (const std::string& name : names) {
        SCOPED_TRACE(name.substr(0, 40));
        config->bannerList.clear();
        config->bootPageList.clear();
        const size_t logBefore = NewLog().size();
        server.ClearRequests();
        const std::string reply = "{\"results\":[" + Row("u", name, "/files/x.png", ",\"interval\":1") + "]}";
        // One answer for the banner fetch and one for the boot-page fetch.
        ReplyWith(reply, 2);
        EXPECT_TRUE(config->FetchBannerConfig()); // the entry is kept
        EXPECT_TRUE(config->FetchBootPageConfig());
        EXPECT_EQ(config->bannerList.size(), 1u);
        EXPECT_EQ(config->bootPageList.size(), 1u);
        EXPECT_EQ(server.Requests().size(), 2u); // the two queries, no download
        const std::string log = NewLog().substr(logBefore);
        EXPECT_NE(log.find("图片文件名无效,不下载"), std::string::npos);
        // Two lines, each cut to a sane length however long the name.
        EXPECT_LT(log.size(), 6 * kLogTextLimit);
    }
    EXPECT_FALSE(fs::exists("x.png"));
    EXPECT_FALSE(fs::exists("sub/x.png"));
    // The check is on content, so a /tmp/x.png left by something else with other text does not
    // fail the test.
    EXPECT_FALSE(fs::exists("/tmp/x.png") && ReadFile("/tmp/x.png") == "picture");
    EXPECT_TRUE(fs::is_empty("banner"));
    EXPECT_TRUE(fs::is_empty("BootPage"));
}

TEST_F(ContentFetchTest, OversizedRepliesAndPicturesAndLocalAddressesFail)
{
    const std::string secret = fs::absolute("secret.txt").string();
    std::ofstream(secret) << "local secret";
    const std::string row = Row("u", "p.png", "/files/p.png");
    struct Case {
        const char* what;
        std::string reply;
        std::string imageUrl; // with the reply "": the class holds one row with this picture
        std::int64_t pictureBytes; // > 0: the picture's size
        bool result;
        const char* logged;
    };
    const Case cases[] = {
        // A fitting row followed by padding still parses once cut short.
        { "reply past the bound", "{\"results\":[" + row + "]}" + std::string((1 << 20) + 1, ' '), "", 0,
            false, "reply larger than 1048576 bytes" },
        { "picture past the bound", "", "/files/p.png", (16 << 20) + 1, true,
            "download larger than 16777216 bytes" },
        { "local file", "", "file://" + secret, 0, true, "下载文件错误" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config->bootPageList.clear();
        fs::remove_all("BootPage");
        const size_t logBefore = NewLog().size();
        if (!c.reply.empty())
            ReplyWith(c.reply);
        server.WriteClass("BootPageConfig", "[" + Row("u", "p.png", c.imageUrl) + "]");
        if (c.pictureBytes > 0) {
            Json::Value fault = Fault("/files/p.png", "x");
            // repeat gives the picture's size in bytes, and the content type makes it look like a
            // real PNG.
            fault["repeat"] = Json::Int64(c.pictureBytes);
            fault["contentType"] = "image/png";
            server.AddFault(fault);
        }
        EXPECT_EQ(config->FetchBootPageConfig(), c.result);
        const std::string log = NewLog().substr(logBefore);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // Each failure must log exactly one reason, not also a JSON parse error.
        EXPECT_EQ(log.find("json parse error"), std::string::npos) << log; // one line per failure
        if (c.result) {
            EXPECT_NE(log.find("下载文件错误"), std::string::npos);
        }
        // Nothing partial, nothing copied.
        EXPECT_TRUE(fs::is_empty("BootPage"));
    }
}

TEST_F(ContentFetchTest, PicturesOfOtherServersAreNotTrustedWithTheServiceCa)
{
    // Another server with a CA of its own: the service's CA must not vouch for it.
    CloudServerProcess other;
    ASSERT_TRUE(other.Start());
    other.WriteFile("o.png", "other");
    const size_t logBefore = NewLog().size();
    ReplyWith(
        "{\"results\":[" + Row("u", "o.png", other.BaseUrl() + "/files/o.png", ",\"interval\":1") + "]}");
    EXPECT_TRUE(config->FetchBannerConfig());
    EXPECT_NE(NewLog().substr(logBefore).find("下载文件错误"), std::string::npos);
    // The other server records no request, because its certificate is rejected before anything is
    // sent.
    EXPECT_EQ(other.Requests().size(), 0u);
}

TEST_F(ContentFetchTest, DeepOrFloodingRepliesEndInTheirFailurePathsWithFewLines)
{
    // The initial zero plus 250,000 more make 250,001 rows that are not objects.
    std::string zeros = "{\"results\":[0";
    for (int i = 0; i < 250000; ++i)
        zeros += ",0";
    zeros += "]}";
    const std::string row = Row("u", "b.gif", "/files/none.gif", ",\"interval\":1");
    std::string rows = "{\"results\":[" + row;
    for (int i = 1; i < 20; ++i)
        rows += "," + row;
    rows += "]}";
    struct Case {
        const char* what;
        std::string reply;
        const char* logged;
        size_t listed; // by the banner fetch
    };
    // The first two cases are deep nesting, which must end in a parse error whose echo begins with
    // brackets. The third has 250,001 faulty rows: only the first 8 are examined, and the rest are
    // reported in one summary line. The fourth has 20 good rows, and only the first 8 are listed.
    const Case cases[] = {
        { "1,001 levels", std::string(1001, '['), "json parse error: [[[", 0 },
        { "100,000 levels", std::string(100000, '[') + std::string(100000, ']'), "json parse error: [[[", 0 },
        { "250,001 faulty rows", zeros, "BannerConfig 另有5条数据格式错误,已跳过", 0 },
        { "20 rows", rows, "BannerConfig 返回20条,只处理前8条", 8 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t logBefore = NewLog().size();
        // Three answers, one each for the boot-page, channel and banner fetches below.
        ReplyWith(c.reply, 3);
        config->bannerList.clear();
        config->bootPageList.clear();
        config->bannerSwitchFlag = false;
        EXPECT_FALSE(config->FetchBootPageConfig());
        EXPECT_FALSE(config->FetchChannelConfig());
        EXPECT_EQ(config->FetchBannerConfig(), c.listed > 0);
        EXPECT_EQ(config->bannerList.size(), c.listed);
        const std::string log = NewLog().substr(logBefore);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log.substr(0, 2000);
        if (c.reply == zeros) {
            EXPECT_NE(log.find("BannerConfig 返回250001条,只处理前8条"), std::string::npos);
        }
        // However large the reply, the three fetches together write less than 48 KiB of log.
        EXPECT_LT(log.size(), 48u * 1024);
    }
}

TEST_F(ContentFetchTest, AllPictureDownloadsShareOneBound)
{
    server.WriteFile("p.png", std::string(2000, 'p'));
    auto row = [&](const char* name) {
        return Row("u", name, server.BaseUrl() + "/files/p.png", ",\"interval\":1");
    };
    HttpLimits limits;
    // Each picture is 2000 bytes. The first fits, leaving 3000 − 2000 = 1000, and the second then
    // fails as larger than 1000 bytes. The third is never requested.
    limits.batchMaxBytes = 3000;
    HttpClient::SetLimits(limits);
    BeginContentFetch();
    ReplyWith("{\"results\":[" + row("1.png") + "," + row("2.png") + "," + row("3.png") + "]}", 2);
    const size_t logBefore = NewLog().size();
    server.ClearRequests();
    EXPECT_TRUE(config->FetchBannerConfig());
    EXPECT_EQ(server.Requests().size(), 3u); // the third picture is not asked for
    EXPECT_EQ(ReadFile("banner/1.png").size(), 2000u);
    EXPECT_FALSE(fs::exists("banner/2.png") || fs::exists("banner/3.png"));
    server.ClearRequests();
    EXPECT_TRUE(config->FetchBannerConfig());
    // The budget is spent, so the second banner fetch sends only its query and logs each picture
    // it skips.
    EXPECT_EQ(server.Requests().size(), 1u); // the query alone: the bound is spent
    std::string log = NewLog().substr(logBefore);
    EXPECT_NE(log.find("download larger than 1000 bytes"), std::string::npos);
    EXPECT_NE(log.find("download budget spent, not fetched: " + server.BaseUrl() + "/files/p.png"),
        std::string::npos);

    // A boot-page fetch begins the start-up's bound anew.
    server.WriteClass("BootPageConfig", "[" + row("p.png") + "]");
    // Because a boot-page fetch restarts the budget, the same 2000-byte picture downloads again.
    EXPECT_TRUE(config->FetchBootPageConfig());
    EXPECT_EQ(ReadFile("BootPage/p.png").size(), 2000u);
}

} // namespace
