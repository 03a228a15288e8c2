#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPixmap>
#include <QPushButton>

#include "kw.pb.ostrel2.pb.h"

class QStatusBar;
class StatusBarFolder;

// What the window's status bar shows: logo, notice, account-kind captions,
// activity animation, connection latency, clock, and the index labels of
// three reference contracts. Its widgets leave the bar when it goes; the
// window destroys it before the bar. GUI thread only.
class StatusBarPanel : public QObject
{
public:
    using CommodityField = kw::pb::ostrel2::CommodityField;
    using QuoteDetailField = kw::pb::ostrel2::QuoteDetailField;

    static constexpr int kIndexLabels = 3;

    // Fills `bar`. `labelFilter` watches each index label once it is in the
    // bar; `pick` is called with a label's index when its entry of the fold
    // menu is chosen.
    StatusBarPanel(QStatusBar* bar, QObject* labelFilter, std::function<void(int)> pick);

    // Gives the account-kind captions room for their texts, and the pictures
    // their size, at the window's scale.
    void Scale(double scale);
    // The clock, the latency and the index labels as they are now.
    void Tick();
    // While the link is down the picture is the worst and the tool tip says so.
    void ShowLatency(std::int32_t latency, bool linkUp = true);
    // Creates the index label of a reference commodity met by a table build.
    void IndexLabelStep(const CommodityField& commodity, const std::string& key);
    // A new commodity list names the index labels' contracts again; until
    // then a label keeps its place and shows no figure.
    void ForgetIndexKeys();
    // Without a quote (`found` false) the label shows the name and no figure.
    void SetIndexLabel(int label, const std::string& name, const QuoteDetailField& quote, bool found);
    // The index of an index label, -1 for any other object.
    int IndexLabelOf(const QObject* object) const;
    const std::string& IndexKey(int label) const { return m_indexKeys[label]; }

    // Latency in ms of the quote client's heartbeat now (see LatencyFigure).
    static std::int32_t CurrentLatency();
    // Latency in ms shown by the status bar: the heartbeat's round trip once
    // its reply came (reply time not 0), 0 ms included; while the reply is
    // outstanding, the wait since the heartbeat was sent, in 32-bit
    // wrap-around arithmetic.
    static std::int32_t LatencyFigure(
        std::int32_t latency, std::int64_t sendTime, std::int64_t replyTime, std::int64_t nowMs);
    // Picture of a latency figure: 0 for "Resources/images/04.png" (up to
    // 100 ms), 1 for 03.png, 2 for 02.png, 3 for 01.png (over 400 ms).
    static int LatencyLevel(std::int32_t latency);

    QLabel& LatencyLabel() { return m_latencyLabel; }
    QPushButton& ClockButton() { return m_clockButton; }
    QLabel& IndexLabel(int label) { return m_indexLabels[label]; }
    QPushButton& FuturesAccountButton() { return m_futuresAccountButton; }
    QPushButton& ForeignAccountButton() { return m_foreignAccountButton; }
    StatusBarFolder* Folder() const { return m_statusFolder; }

private:
    QStatusBar* m_bar;
    QObject* m_labelFilter;
    double m_scale = 1.0;
    // Widgets constructed without parent and re-parented to the bar when it is filled.
    QLabel m_indexLabels[kIndexLabels];
    QPushButton m_clockButton;
    QLabel m_latencyLabel;
    QPushButton m_noticeButton;
    QLineEdit m_statusEdit;
    QPushButton m_futuresAccountButton;
    QPushButton m_foreignAccountButton;
    QLabel m_busyLabel;
    QLabel m_statusImageLabel;
    // The logo at the bar's left end; a child of the bar.
    QLabel* m_logoLabel = nullptr;
    // Contract key and commodity name (UTF-8) behind each index label.
    std::string m_indexKeys[kIndexLabels];
    std::string m_indexNames[kIndexLabels];
    // The four latency pictures, loaded on first use.
    std::unique_ptr<std::array<QPixmap, 4>> m_latencyPixmaps;
    // Folds the notice and the index labels when the bar is narrower than they are.
    StatusBarFolder* m_statusFolder = nullptr;
};
