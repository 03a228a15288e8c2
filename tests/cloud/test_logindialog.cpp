/*
 * Drives a real LoginDialog through its widgets against the fixture's fake cloud server. The tests
 * cover the form's layout, the phone-number rule, the order of input checks, the remembered-fields
 * file and its permissions, the code button's countdown, and the registration and login flows.
 * LoginDialogTest finds widgets by object name, types into them and clicks. BoxWatcher records
 * each message box, which the tests compare as "kind|text" strings. The server records every
 * request and can be given faults, so a test clears its requests or queues a fault just before the
 * click whose reply it examines. WatchedLoginDialog opens the dialog's countdown state so the
 * timer can be sped up and read.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "boxwatcher.h"
#include "cloudfixture.h"
#include "logindialog.h"

// Opens the dialog's protected countdown counter and timer to the tests; it adds no state of its
// own, so it behaves like a plain LoginDialog.
struct WatchedLoginDialog : LoginDialog {
    using LoginDialog::CountdownLeft;
    using LoginDialog::CountdownTimer;
};

namespace
{

// Reads the whole file as bytes; a missing file gives an empty range and so an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, before any
// dialog built afterwards reads the file.
void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Returns only the permission bits, such as 0600; if stat fails, the zero-initialized struct gives
// 0, so a missing file reads as mode 0.
mode_t Mode(const std::string& path)
{
    struct stat st {
    };
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// Helpers shared by the tests; boxes collects message boxes for the whole test, so each check
// clears it before the click it inspects.
class LoginDialogTest : public CloudFixture
{
protected:
    // Finds a child by object name; a missing widget is a nonfatal failure that names it, and the
    // caller then receives null, so names must match the dialog's form exactly.
    template <typename T> T* W(LoginDialog& d, const char* name)
    {
        T* w = d.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QPushButton* Button(LoginDialog& d, const char* name) { return W<QPushButton>(d, name); }
    QLineEdit* Edit(LoginDialog& d, const char* name) { return W<QLineEdit>(d, name); }
    QCheckBox* Check(LoginDialog& d, const char* name) { return W<QCheckBox>(d, name); }

    // Fills the login page and presses its login button; the tests read the resulting boxes right
    // after, so the click must finish the whole exchange, server call included.
    void Login(LoginDialog& d, const QString& phone, const QString& pwd)
    {
        Edit(d, "phone_lineEdit")->setText(phone);
        Edit(d, "sec_lineEdit")->setText(pwd);
        Button(d, "pushButton")->click();
    }

    // Callers pass the send-code button or the register button. Clearing boxes first ties the
    // result to this click only: it is the last box the click showed, or an empty string if it
    // showed none.
    std::string RegisterPageBoxes(
        LoginDialog& d, const QString& phone, const QString& code, const char* button)
    {
        Edit(d, "phone_lineEdit_2")->setText(phone);
        Edit(d, "lineEdit_5")->setText(code);
        boxes.Clear();
        Button(d, button)->click();
        return boxes.Seen().empty() ? std::string() : boxes.Seen().back();
    }

    // A user the service knows, made through the service's own calls.
    void MakeUser(const std::string& phone, const std::string& password)
    {
        Json::Value body;
        body["username"] = phone;
        body["phone"] = phone;
        body["password"] = password;
        // The reply must hold a session token, so a failed setup stops the test here; clearing the
        // requests afterwards lets the test's own request counts start at zero.
        ASSERT_NE(CloudPost("/1.1/users", body).find("sessionToken"), std::string::npos);
        server.ClearRequests();
    }

    // Records every message box shown while the fixture lives; Seen gives the "kind|text" strings
    // and Boxes gives details such as the icon.
    BoxWatcher boxes;
};

TEST_F(LoginDialogTest, FormHoldsEveryWidgetWithItsTextsFontsAndStyles)
{
    LoginDialog d;
    // The form's pixel sizes, at the screen's DPI.
    const double scale = std::max(1.0, d.logicalDpiY() / 96.0);
    // Scales a design size by the DPI factor, truncating. At 144 DPI the factor is 1.5, so S(591,
    // 312) is 886 by 468.
    const auto S
        = [scale](int w, int h) { return QSize(static_cast<int>(w * scale), static_cast<int>(h * scale)); };
    EXPECT_EQ(d.objectName(), "Dialog");
    EXPECT_EQ(d.windowTitle(), QStringLiteral("登录"));
    // The dialog may be larger than the scaled design size when its layout needs more room, hence
    // expandedTo with the minimum size hint.
    EXPECT_EQ(d.size(), S(591, 312).expandedTo(d.minimumSizeHint()));
    EXPECT_EQ(d.styleSheet(), "background-color: rgb(244, 255, 231);");
    auto* tabs = W<QTabWidget>(d, "tabWidget");
    EXPECT_EQ(tabs->currentIndex(), 0);
    // With the tab bar hidden, only the dialog's own buttons switch between the two pages.
    EXPECT_TRUE(tabs->tabBar()->isHidden());
    EXPECT_EQ(tabs->styleSheet(), " QTabwidget::border:none;");
    EXPECT_EQ(tabs->font().family(), QStringLiteral("宋体"));
    EXPECT_EQ(tabs->font().pointSize(), 11);
    EXPECT_EQ(tabs->tabText(1), "Tab 2");

    const QString blue = QStringLiteral(
        "border:none;\ntext-decoration: underline;\ncolor: rgb(0, 0, 255);\nfont: 11pt \"宋体\";");
    struct Case {
        const char* name;
        QString text;
        int pointSize; // 0: not checked
        bool underline;
        QString style;
    };
    // One row per captioned widget; a pointSize of 0 skips the font checks, as for the two check
    // boxes.
    const Case cases[] = {
        { "label_7", QStringLiteral("手机号 :"), 11, false, "" },
        { "label_8", QStringLiteral("密  码 :"), 11, false, "" },
        { "label_6", QStringLiteral("手机号: "), 11, false, "" },
        { "label_5", QStringLiteral("验证码 :"), 11, false, "" },
        { "label_4", QStringLiteral("密  码 :"), 11, false, "" },
        { "user_check", QStringLiteral("记住账号"), 0, false, "" },
        { "pwd_check", QStringLiteral("记住密码"), 0, false, "" },
        { "registButton", QStringLiteral("注 册 账 号"), 11, true, blue },
        { "pushButton", QStringLiteral("登 录"), 11, false, "background-color: rgb(117, 191, 255);" },
        { "registButton_3", QStringLiteral("获取验证码"), 10, true,
            "border:none;\ntext-decoration: underline;" },
        { "registButton_2", QStringLiteral("返 回 登 陆"), 11, true, blue },
        { "okButton_2", QStringLiteral("注   册"), 11, false, "background-color: rgb(117, 191, 255);" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* w = d.findChild<QWidget*>(c.name);
        ASSERT_NE(w, nullptr);
        // Reads the caption through the property system, so labels, buttons and check boxes share
        // one loop.
        QString text = w->property("text").toString();
        EXPECT_EQ(text, c.text);
        if (c.pointSize) {
            EXPECT_EQ(w->font().family(), QStringLiteral("宋体"));
            EXPECT_EQ(w->font().pointSize(), c.pointSize);
            EXPECT_EQ(w->font().underline(), c.underline);
        }
        EXPECT_EQ(w->styleSheet(), c.style);
    }
    // These labels are checked only for having no text.
    for (const char* name : { "label", "label_2", "label_3", "label_10", "label_9" }) {
        SCOPED_TRACE(name);
        QLabel* icon = W<QLabel>(d, name);
        EXPECT_TRUE(icon->text().isEmpty());
    }
    // Each edit's minimum height scales with DPI; for example, 25 becomes 37 at a factor of 1.5.
    for (const char* name :
        { "phone_lineEdit", "sec_lineEdit", "phone_lineEdit_2", "lineEdit_5", "lineEdit_4" })
        EXPECT_EQ(Edit(d, name)->minimumHeight(), S(0, 25).height()) << name;
    EXPECT_EQ(Edit(d, "sec_lineEdit")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Edit(d, "lineEdit_4")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Edit(d, "phone_lineEdit")->echoMode(), QLineEdit::Normal);
    QPushButton* ok = Button(d, "okButton_2");
    // The minimum width grows to the button's size hint so a wide caption is never clipped, while
    // the maximum stays at the scaled 150 by 30.
    EXPECT_EQ(ok->minimumSize(), S(80, 30).expandedTo(QSize(ok->sizeHint().width(), 0)));
    EXPECT_EQ(ok->maximumSize(), S(150, 30));
    EXPECT_EQ(ok->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
    EXPECT_EQ(ok->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(Button(d, "registButton")->minimumSize(),
        S(80, 30).expandedTo(QSize(Button(d, "registButton")->sizeHint().width(), 0)));
    EXPECT_EQ(Button(d, "pushButton")->minimumHeight(), S(0, 30).height());

    // The links switch pages and titles; closing returns to the login page.
    Button(d, "registButton")->click();
    EXPECT_EQ(tabs->currentIndex(), 1);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("注册新用户"));
    Button(d, "registButton_2")->click();
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("登录"));
    // Shown first so that close() hides a visible dialog; afterwards the page and title are back
    // to the login ones even though the register page was current.
    d.show();
    Button(d, "registButton")->click();
    d.close();
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("登录"));
}

TEST_F(LoginDialogTest, PhoneNumberRule)
{
    struct Case {
        const char* phone;
        bool valid;
    };
    // A valid number has eleven digits and starts with 1. Numbers starting 13, 15 and 18 pass, and
    // 12 fails. For 14, 17 and 19 the third digit decides: 145, 178 and 198 pass, while 146, 172
    // and 197 fail. Spaces, letters, ten or twelve digits and the empty string all fail.
    const Case cases[] = {
        { "13912345678", true },
        { "15012345678", true },
        { "18912345678", true },
        { "14512345678", true },
        { "16612345678", true },
        { "17812345678", true },
        { "19812345678", true },
        { "1391234567", false },
        { "139123456789", false },
        { "12912345678", false },
        { "139 2345678", false },
        { " 13912345678", false },
        { "14612345678", false },
        { "17212345678", false },
        { "19712345678", false },
        { "23912345678", false },
        { "1391234567a", false },
        { "", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(LoginDialog::IsValidPhoneNumber(QString::fromLatin1(c.phone)), c.valid) << c.phone;

    // Refused numbers never reach the service, on any of the three buttons.
    LoginDialog d;
    // The login click's own box is not inspected here; the zero request count after the loop shows
    // that none of the three buttons sent anything.
    for (const char* phone : { "1391234567", "139123456789", "12912345678", "139 2345678" }) {
        SCOPED_TRACE(phone);
        boxes.Clear();
        Login(d, phone, "pw");
        EXPECT_EQ(RegisterPageBoxes(d, phone, "123456", "okButton_2"), "warn|请输入正确的手机号码!");
        EXPECT_EQ(RegisterPageBoxes(d, phone, "", "registButton_3"), "warn|请输入正确的手机号码!");
    }
    EXPECT_EQ(server.Requests().size(), 0u);
    // No config file was written either, so the remembered fields are stored only after the phone
    // passes.
    EXPECT_FALSE(std::filesystem::exists(LoginDialog::kConfigFile));
    boxes.Clear();
    // A valid number does reach the server, showing that the silence above came from the rule
    // rather than from a dead connection.
    Login(d, "13912345678", "pw");
    EXPECT_EQ(OnlyRequest()["target"].asString(), "/1.1/login");
}

TEST_F(LoginDialogTest, InputChecksComeInOrderEachWithItsBox)
{
    LoginDialog d;
    struct LoginCase {
        const char* phone;
        const char* pwd;
        const char* box;
    };
    // Emptiness of the phone is checked before its shape, and the shape before the password, so
    // each row yields exactly one box: the one for the first failing check.
    for (const LoginCase& c :
        { LoginCase { "", "", "warn|手机号码不能为空!" }, LoginCase { "", "pw", "warn|手机号码不能为空!" },
            LoginCase { "abc", "", "warn|请输入正确的手机号码!" },
            LoginCase { "13912345678", "", "warn|密码不能为空!" } }) {
        SCOPED_TRACE(std::string(c.phone) + "/" + c.pwd);
        boxes.Clear();
        Login(d, c.phone, c.pwd);
        EXPECT_EQ(boxes.Seen(), std::vector<std::string> { c.box });
        EXPECT_EQ(boxes.Boxes().back().icon, QMessageBox::Warning);
    }
    struct RegisterCase {
        const char* phone;
        const char* code;
        const char* button;
        const char* box;
    };
    // The register button checks the phone, then its shape, then the code; the last row shows that
    // the send-code button also starts with the empty-phone check.
    for (const RegisterCase& c : { RegisterCase { "", "", "okButton_2", "warn|手机号码不能为空!" },
             RegisterCase { "", "1", "okButton_2", "warn|手机号码不能为空!" },
             RegisterCase { "139", "", "okButton_2", "warn|请输入正确的手机号码!" },
             RegisterCase { "13912345678", "", "okButton_2", "warn|请输入验证码!" },
             RegisterCase { "", "", "registButton_3", "warn|手机号码不能为空!" } }) {
        SCOPED_TRACE(std::string(c.phone) + "/" + c.code + "/" + c.button);
        EXPECT_EQ(RegisterPageBoxes(d, c.phone, c.code, c.button), c.box);
        EXPECT_EQ(boxes.Seen().size(), 1u);
    }
    EXPECT_EQ(server.Requests().size(), 0u);
    EXPECT_TRUE(Button(d, "registButton_3")->isEnabled()); // refused before the countdown
    EXPECT_FALSE(std::filesystem::exists(LoginDialog::kConfigFile)); // stored only once the checks pass
}

TEST_F(LoginDialogTest, RemembersTheChosenFieldsOwnerOnly)
{
    struct Case {
        bool user;
        bool pwd;
        const char* file;
    };
    // The file holds only the chosen keys, in key order; with neither box checked, the written
    // value is the JSON text null.
    const Case cases[] = {
        { false, false, "null\n" },
        { true, false, "{\n   \"user\" : \"13912345678\"\n}\n" },
        { false, true, "{\n   \"pwd\" : \"pw 1\"\n}\n" },
        { true, true, "{\n   \"pwd\" : \"pw 1\",\n   \"user\" : \"13912345678\"\n}\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("user ") + (c.user ? "on" : "off") + ", pwd " + (c.pwd ? "on" : "off"));
        // A stale, world-readable file is written first, so the checks prove the dialog replaces
        // its content and narrows its mode to 0600 rather than keeping either.
        WriteFile(LoginDialog::kConfigFile, "stale");
        std::filesystem::permissions(LoginDialog::kConfigFile, std::filesystem::perms(0644));
        {
            LoginDialog d;
            Check(d, "user_check")->setChecked(c.user);
            Check(d, "pwd_check")->setChecked(c.pwd);
            boxes.Clear();
            Login(d, "13912345678", "pw 1"); // unknown user: the choices are stored all the same
            EXPECT_EQ(boxes.Seen(), std::vector<std::string> { "info|登录失败!" });
        }
        EXPECT_EQ(ReadFile(LoginDialog::kConfigFile), c.file);
        EXPECT_EQ(Mode(LoginDialog::kConfigFile), 0600u);

        // A new dialog reads the file back: each box's state and its field's text come from the
        // saved keys.
        LoginDialog again;
        EXPECT_EQ(Check(again, "user_check")->isChecked(), c.user);
        EXPECT_EQ(Check(again, "pwd_check")->isChecked(), c.pwd);
        EXPECT_EQ(Edit(again, "phone_lineEdit")->text(), c.user ? "13912345678" : "");
        EXPECT_EQ(Edit(again, "sec_lineEdit")->text(), c.pwd ? "pw 1" : "");
    }
    // With no file at all, the first save must still create it owner-only.
    std::filesystem::remove(LoginDialog::kConfigFile);
    LoginDialog fresh;
    Check(fresh, "user_check")->setChecked(true);
    Login(fresh, "13912345678", "pw");
    EXPECT_EQ(Mode(LoginDialog::kConfigFile), 0600u);
}

TEST_F(LoginDialogTest, AFailedSaveKeepsTheChoicesOfTheLastTime)
{
    const std::string kept = "{\n   \"user\" : \"13912345678\"\n}\n";
    // The name beside the config file that the test occupies so that the save cannot complete; the
    // old content must survive.
    const std::string temp = std::string(LoginDialog::kConfigFile) + ".tmp";
    struct Case {
        const char* what;
        bool full; // the temporary file lands on a full disk, else it cannot be made
    };
    for (const Case& c : { Case { "disk full", true }, Case { "cannot be made", false } }) {
        SCOPED_TRACE(c.what);
        WriteFile(LoginDialog::kConfigFile, kept);
        // A link to /dev/full lets the open succeed but makes the write fail; a directory makes
        // the open itself fail.
        if (c.full)
            std::filesystem::create_symlink("/dev/full", temp);
        else
            std::filesystem::create_directory(temp);
        LoginDialog d;
        Check(d, "pwd_check")->setChecked(true);
        boxes.Clear();
        Login(d, "13912345678", "new password");
        EXPECT_EQ(boxes.Seen(), std::vector<std::string> { "info|登录失败!" }); // the login goes on
        EXPECT_EQ(ReadFile(LoginDialog::kConfigFile), kept);
        // After the run, the link to /dev/full is gone, while a directory standing in its place
        // remains.
        EXPECT_EQ(std::filesystem::exists(temp), !c.full);
        std::filesystem::remove(temp);
    }
}

TEST_F(LoginDialogTest, RememberedFileOfUnexpectedShapeIsIgnored)
{
    struct Case {
        std::string file;
        bool user;
        const char* userText;
        bool pwd;
        const char* pwdText;
    };
    // The 14-byte object padded to exactly 65536 bytes (65522 spaces) is read, while one padded
    // with 65536 spaces is refused; 1001 nested brackets are refused too. A present key holding an
    // array, object or number makes the whole file count for nothing. A string, boolean or null
    // key checks its box: true and false appear as text, and null leaves the field empty.
    const Case cases[] = {
        { std::string(1001, '['), false, "", false, "" },
        { "{\"user\":\"139\",\"pwd\":", false, "", false, "" },
        { "{\"user\":\"139\"}" + std::string(64 * 1024, ' '), false, "", false, "" },
        { "{\"user\":\"139\"}" + std::string(64 * 1024 - 14, ' '), true, "139", false, "" },
        { "", false, "", false, "" },
        { "not json", false, "", false, "" },
        { "[\"13912345678\"]", false, "", false, "" },
        { "\"13912345678\"", false, "", false, "" },
        { "{\"user\":true,\"pwd\":false}", true, "true", true, "false" },
        { "{\"user\":null}", true, "", false, "" },
        { "{\"user\":\"139\",\"pwd\":[1]}", false, "", false, "" },
        { "{\"user\":{\"a\":1}}", false, "", false, "" },
        { "{\"pwd\":12}", false, "", false, "" },
        { "{\"user\":\"\u4e2d\"}", true, "\u4e2d", false, "" },
        { "{\"other\":1}", false, "", false, "" },
    };
    for (const Case& c : cases) {
        // Only the first 20 bytes name the row, since some files are 64 KiB long.
        SCOPED_TRACE(c.file.substr(0, 20));
        WriteFile(LoginDialog::kConfigFile, c.file);
        LoginDialog d;
        EXPECT_EQ(Check(d, "user_check")->isChecked(), c.user);
        EXPECT_EQ(Edit(d, "phone_lineEdit")->text(), QString::fromUtf8(c.userText));
        EXPECT_EQ(Check(d, "pwd_check")->isChecked(), c.pwd);
        EXPECT_EQ(Edit(d, "sec_lineEdit")->text(), QString::fromUtf8(c.pwdText));
    }
}

TEST_F(LoginDialogTest, CodeButtonCountsDownSixtySecondsEvenAfterAFailure)
{
    // Queues a 503 reply for the send-code path, so the first request fails; the countdown must
    // start anyway.
    Json::Value fault = Fault("/1.1/requestSmsCode", "{\"code\":1,\"error\":\"busy\"}");
    fault["status"] = 503;
    server.AddFault(fault);
    WatchedLoginDialog d;
    QPushButton* button = Button(d, "registButton_3");
    EXPECT_EQ(RegisterPageBoxes(d, "13912345678", "", "registButton_3"), "info|验证码获取失败");
    EXPECT_EQ(boxes.Boxes().back().icon, QMessageBox::Information);
    // The countdown runs on a repeating one-second timer; the button is disabled at once but keeps
    // its caption until the first timeout.
    QTimer& timer = d.CountdownTimer();
    EXPECT_TRUE(timer.isActive());
    EXPECT_EQ(timer.interval(), 1000);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->text(), QStringLiteral("获取验证码")); // unchanged until the first tick

    // Only the test runs the clock faster; every tick is observed.
    std::vector<QString> texts;
    std::vector<bool> enabled;
    // Connected after the dialog's own slot, which Qt calls first, so each record shows the button
    // as that tick left it.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        texts.push_back(button->text());
        enabled.push_back(button->isEnabled());
    });
    // Shrinking the interval to 1 ms lets the sixty ticks finish well within the ten-second wait.
    timer.setInterval(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !timer.isActive(); }, 10000));
    // Ticks 1 to 59 show 59 down to 1 seconds. The 60th tick restores the caption, re-enables the
    // button, stops the timer and resets the counter to 60.
    ASSERT_EQ(texts.size(), 60u);
    for (int i = 0; i < 59; ++i) {
        EXPECT_EQ(texts[i], QStringLiteral("重新获取:%1s").arg(59 - i));
        EXPECT_FALSE(enabled[i]);
    }
    EXPECT_EQ(texts[59], QStringLiteral("获取验证码"));
    EXPECT_TRUE(enabled[59]);
    EXPECT_EQ(d.CountdownLeft(), 60);

    // A successful request starts the same countdown.
    EXPECT_EQ(RegisterPageBoxes(d, "13912345678", "", "registButton_3"), "info|验证码已经发送");
    EXPECT_TRUE(timer.isActive());
    EXPECT_FALSE(button->isEnabled());
}

TEST_F(LoginDialogTest, RegisterWithTheServiceCodeThenLogIn)
{
    WatchedLoginDialog d;
    // Counts login_sig emissions and keeps each one's boolean argument.
    QSignalSpy spy(&d, &LoginDialog::login_sig);
    // need_changge is sent as that argument; it is checked after both registration and login
    // below.
    d.need_changge = true;
    d.show();
    Button(d, "registButton")->click();
    EXPECT_EQ(RegisterPageBoxes(d, "13912345678", "", "registButton_3"), "info|验证码已经发送");
    // The fake server keeps the code it issued for the number, so the test can enter the right
    // one.
    const std::string code = server.LastSmsCode("13912345678");
    ASSERT_EQ(code.size(), 6u);

    // A wrong code: the box says "info" although it is a warning.
    Edit(d, "lineEdit_4")->setText("pw 1");
    // A six-digit code that is certain to differ from the issued one.
    const std::string wrong = code == "111111" ? "222222" : "111111";
    EXPECT_EQ(
        RegisterPageBoxes(d, "13912345678", QString::fromStdString(wrong), "okButton_2"), "info|验证码错误!");
    EXPECT_EQ(boxes.Boxes().back().icon, QMessageBox::Warning);
    EXPECT_TRUE(d.isVisible());

    server.ClearRequests();
    EXPECT_EQ(
        RegisterPageBoxes(d, "13912345678", QString::fromStdString(code), "okButton_2"), "info|注册成功!");
    // A correct code causes two calls in this order: the verification, with the code in the path,
    // then the user creation, with username and phone both set to the number.
    Json::Value requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["target"].asString(), "/1.1/verifySmsCode/" + code);
    EXPECT_EQ(requests[0]["body"].asString(), "{\"mobilePhoneNumber\":\"13912345678\"}\n");
    EXPECT_EQ(requests[1]["target"].asString(), "/1.1/users");
    EXPECT_EQ(requests[1]["body"].asString(),
        "{\"password\":\"pw 1\",\"phone\":\"13912345678\",\"username\":\"13912345678\"}\n");
    // A successful registration emits login_sig with need_changge, hides the dialog and returns it
    // to the login page.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toBool(), true);
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(W<QTabWidget>(d, "tabWidget")->currentIndex(), 0);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("登录"));

    // The same number again (once the countdown is over): the service refuses it.
    d.CountdownTimer().stop();
    // Stopping the timer leaves the button disabled, so it is enabled by hand before the next
    // click.
    Button(d, "registButton_3")->setEnabled(true);
    server.ClearRequests();
    EXPECT_EQ(RegisterPageBoxes(d, "13912345678", "", "registButton_3"), "info|验证码已经发送");
    const std::string second = server.LastSmsCode("13912345678");
    // The verification passes, but the service refuses a second user with the same number, and no
    // signal follows.
    EXPECT_EQ(
        RegisterPageBoxes(d, "13912345678", QString::fromStdString(second), "okButton_2"), "info|注册失败!");
    EXPECT_EQ(spy.count(), 1);

    // Log in with the new account; the window's flag travels in the signal.
    d.need_changge = false;
    d.show();
    boxes.Clear();
    // A wrong password keeps the dialog open with the failure box.
    Login(d, "13912345678", "wrong");
    EXPECT_EQ(boxes.Seen(), std::vector<std::string> { "info|登录失败!" });
    EXPECT_TRUE(d.isVisible());
    boxes.Clear();
    Login(d, "13912345678", "pw 1");
    EXPECT_EQ(boxes.Seen(), std::vector<std::string> { "info|登录成功!" });
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(1).at(0).toBool(), false);
    EXPECT_FALSE(d.isVisible());
    // The fields keep their text after the dialog hides and shows again.
    d.show();
    EXPECT_EQ(Edit(d, "phone_lineEdit")->text(), "13912345678");
    EXPECT_EQ(Edit(d, "sec_lineEdit")->text(), "pw 1");
}

TEST_F(LoginDialogTest, EmptyPasswordIsRefusedOnlyAfterTheCodeWasVerified)
{
    LoginDialog d;
    RegisterPageBoxes(d, "13912345678", "", "registButton_3");
    const std::string code = server.LastSmsCode("13912345678");
    server.ClearRequests();
    // The code is verified before the password is looked at, so the empty password is refused
    // after one verify call and before any user creation.
    Edit(d, "lineEdit_4")->clear();
    EXPECT_EQ(RegisterPageBoxes(d, "13912345678", QString::fromStdString(code), "okButton_2"),
        "warn|密码不能为空!");
    Json::Value requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["target"].asString(), "/1.1/verifySmsCode/" + code);
}

TEST_F(LoginDialogTest, BadRepliesEndInTheirFailureBoxes)
{
    // A real user exists, so without a fault the login would succeed; each fault replaces only the
    // reply under test.
    MakeUser("13912345678", "pw");
    struct Case {
        const char* what;
        std::string body;
        int repeat;
        const char* loginBox;
        const char* registerBox;
    };
    const std::string huge = std::string(1 << 20, ' ');
    // A reply that is not a JSON object, or that exceeds the size or depth bounds, gives the
    // unknown-error box on login and the request-error box on registration. An object without
    // sessionToken is a failure, while a null sessionToken counts as success.
    const Case cases[] = {
        { "html", "<html><body>502 Bad Gateway</body></html>", 1, "warn|未知错误!", "warn|请求错误!" },
        { "truncated", "{\"sessionToken\":\"abc", 1, "warn|未知错误!", "warn|请求错误!" },
        { "array", "[{\"sessionToken\":\"abc\"}]", 1, "warn|未知错误!", "warn|请求错误!" },
        { "text", "\"sessionToken\"", 1, "warn|未知错误!", "warn|请求错误!" },
        { "number", "42", 1, "warn|未知错误!", "warn|请求错误!" },
        { "empty", "", 1, "warn|未知错误!", "warn|请求错误!" },
        { "no token", "{\"objectId\":1}", 1, "info|登录失败!", "info|注册失败!" },
        { "null token", "{\"sessionToken\":null}", 1, "info|登录成功!", "info|注册成功!" },
        { "huge", huge, 16, "warn|未知错误!", "warn|请求错误!" },
        { "1,001 levels", std::string(1001, '['), 1, "warn|未知错误!", "warn|请求错误!" },
        // Cut at the reply bound this would parse as a success.
        { "token and padding", "{\"sessionToken\":\"abc\"}" + std::string(2 << 20, ' '), 1, "warn|未知错误!",
            "warn|请求错误!" },
    };
    WatchedLoginDialog d;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row uses the same text/html content type, so the outcome depends on the body
        // alone.
        Json::Value fault = Fault("/1.1/login", c.body);
        fault["repeat"] = c.repeat;
        fault["contentType"] = "text/html";
        server.AddFault(fault);
        boxes.Clear();
        Login(d, "13912345678", "pw");
        EXPECT_EQ(boxes.Seen(), std::vector<std::string> { c.loginBox });

        // Registration: the code is verified for real, the user store misbehaves.
        RegisterPageBoxes(d, "13912345678", "", "registButton_3");
        // Ends the send-code countdown so the next row can request a code again.
        d.CountdownTimer().stop();
        Button(d, "registButton_3")->setEnabled(true);
        Edit(d, "lineEdit_4")->setText("pw");
        // The same fault, moved to the user-creation path, hits the registration after the real
        // code verification.
        fault["path"] = "/1.1/users";
        server.AddFault(fault);
        EXPECT_EQ(RegisterPageBoxes(d, "13912345678",
                      QString::fromStdString(server.LastSmsCode("13912345678")), "okButton_2"),
            c.registerBox);
    }
    // The SMS calls compare the reply exactly.
    server.AddFault(Fault("/1.1/requestSmsCode", "{ }"));
    // The body differs only in spacing from an empty object, yet the send-code call fails; the
    // verify reply likewise fails.
    EXPECT_EQ(RegisterPageBoxes(d, "13912345678", "", "registButton_3"), "info|验证码获取失败");
    server.AddFault(Fault("/1.1/verifySmsCode/", "{}\n"));
    EXPECT_EQ(RegisterPageBoxes(d, "13912345678", "123456", "okButton_2"), "info|验证码错误!");
}

TEST_F(LoginDialogTest, UnreachableServiceGivesTheEmptyReplyBoxes)
{
    LoginDialog d;
    // With the server stopped, no reply arrives; the boxes are those of the empty-body case above.
    server.Stop();
    boxes.Clear();
    Login(d, "13912345678", "pw");
    EXPECT_EQ(boxes.Seen(), std::vector<std::string> { "warn|未知错误!" });
    EXPECT_EQ(RegisterPageBoxes(d, "13912345678", "", "registButton_3"), "info|验证码获取失败");
    EXPECT_EQ(RegisterPageBoxes(d, "13912345678", "123456", "okButton_2"), "info|验证码错误!");
}

} // namespace

TEST_F(LoginDialogTest, LegibleAtTheScreensDpi)
{
    LoginDialog d;
    // A phone number and a password of the dialog's kPasswordChars length; password edits get the
    // second text by indexing with the bool.
    const QString texts[]
        = { QStringLiteral("13900001234"), QString(LoginDialog::kPasswordChars, QLatin1Char('p')) };
    for (int page : { 0, 1 }) {
        W<QTabWidget>(d, "tabWidget")->setCurrentIndex(page);
        d.show();
        QCoreApplication::processEvents();
        for (QLineEdit* edit : d.findChildren<QLineEdit*>()) {
            const bool password = edit->echoMode() == QLineEdit::Password;
            edit->setText(texts[password]);
            // Moving the cursor to the end scrolls the edit so the text's end is in view.
            edit->end(false);
            // The whole text ends at the cursor: its first character is in view.
            const QChar dot(edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit));
            // The cursor's x marks where the text ends, and subtracting the text's width gives
            // where it starts. That start must not lie left of zero, and the cursor must lie
            // inside the contents. Password edits are measured as 16 mask characters.
            const int cursor = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
            const int shown
                = QFontMetrics(edit->font()).horizontalAdvance(password ? QString(16, dot) : texts[0]);
            // Hidden edits, those on the page not shown, are skipped.
            EXPECT_TRUE(!edit->isVisible() || (cursor - shown >= 0 && cursor <= edit->contentsRect().right()))
                << edit->objectName().toStdString();
        }
        for (QWidget* w : d.findChildren<QWidget*>()) // captions whole
            EXPECT_TRUE(!w->isVisible() || w->width() >= w->minimumSizeHint().width())
                << w->objectName().toStdString();
    }
}
