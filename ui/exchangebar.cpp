/*
 * Builds and keeps up a row of exchange buttons after the bar's lead widgets and main button.
 * Pressing button i calls the pick callback with i. AddExchange collects name and number pairs.
 * Init then lays out a separator and button per slot, a closing separator, an overflow button and
 * the ExchangeBarFitter, which is told the slots and the count. ShowExchanges refreshes the
 * captions after the list changes, and Highlight and ChooseMain mark the choice. Separator j
 * stands before button j, and the last separator closes the row.
 */
#include "exchangebar.h"

#include <algorithm>

#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSpacerItem>

#include "boardstyle.h"
#include "exchangebarfitter.h"
#include "logger.h"

namespace
{

// Longer captions are cut, the whole one in the button's tool tip.
constexpr int kCaptionLimit = 16;

const QSize kTallSeparator(1, 24);
const QSize kShortSeparator(1, 12);

QFrame* NewSeparator(QWidget* parent, const QSize& maximum)
{
    auto* separator = new QFrame(parent);
    separator->setFrameShape(QFrame::VLine);
    separator->setFrameShadow(QFrame::Plain);
    separator->setLineWidth(1);
    separator->setStyleSheet(BoardStyle::kBarSeparator);
    separator->setMaximumSize(maximum);
    return separator;
}

} // namespace

ExchangeBar::ExchangeBar(QWidget* bar, QHBoxLayout* layout, std::vector<QWidget*> lead, QPushButton* main,
    std::function<void(int)> pick)
    : QObject(bar)
    , m_bar(bar)
    , m_layout(layout)
    , m_lead(std::move(lead))
    , m_main(main)
    , m_pick(std::move(pick))
{
}

void ExchangeBar::AddExchange(std::string name, std::string exchangeNo)
{
    // m_exchangeSlots only grows here; only Reset sets it back to 0. It decides how many buttons
    // AddSlots builds.
    m_exchanges.emplace_back(std::move(name), std::move(exchangeNo));
    m_exchangeSlots = std::max(m_exchangeSlots, static_cast<int>(m_exchanges.size()));
}

QString ExchangeBar::ButtonText(std::size_t index) const
{
    const auto& exchange = m_exchanges[index];
    QString caption
        = QString::fromLocal8Bit(exchange.first.c_str()) + QString::fromStdString(exchange.second);
    // A 20-character caption becomes its first 15 characters plus an ellipsis: 16 in all, 18 with
    // the padding spaces.
    if (caption.size() > kCaptionLimit)
        caption = caption.left(kCaptionLimit - 1) + QChar(0x2026);
    return QLatin1Char(' ') + caption + QLatin1Char(' ');
}

void ExchangeBar::SetButton(QPushButton* button, std::size_t index) const
{
    const QString text = ButtonText(index);
    button->setText(text);
    const auto& exchange = m_exchanges[index];
    const QString whole
        = QString::fromLocal8Bit(exchange.first.c_str()) + QString::fromStdString(exchange.second);
    // The tool tip stays empty unless the caption was cut, and then it holds the whole of it.
    button->setToolTip(text.trimmed() == whole ? QString() : whole);
}

void ExchangeBar::Fit()
{
    if (!m_exchangeBarFitter)
        return;
    m_exchangeBarFitter->SetCount(m_exchanges.size());
    // Logged once per object, the first time there are more exchanges than buttons.
    if (m_exchanges.size() > m_categoryButtons.size() && !m_exchangeCapLogged) {
        m_exchangeCapLogged = true;
        WriteLog(LogWarn,
            "exchange bar: %zu exchanges, buttons for the first %zu; the others are under \"%s\"",
            m_exchanges.size(), m_categoryButtons.size(),
            m_exchangeOverflow->text().trimmed().toUtf8().constData());
    }
}

void ExchangeBar::AddSlots()
{
    QWidget* bar = m_bar;
    // New slots go before the closing separator, once there is one.
    QFrame* closing
        = m_categoryButtons.size() < m_categorySeparators.size() ? m_categorySeparators.back() : nullptr;
    // However many exchanges a server lists, the bar holds a few dozen
    // buttons; every one of them is a widget the window lays out and paints.
    const int buttonCount = std::min(m_exchangeSlots, kExchangeButtonLimit);
    // Only the slots from the current button count up are built, so earlier buttons are kept as
    // they are.
    for (int i = static_cast<int>(m_categoryButtons.size()); i < buttonCount; ++i) {
        // The first separator, at the start of the row, is tall; later ones are short until
        // Highlight changes them.
        QFrame* separator = NewSeparator(bar, i == 0 ? kTallSeparator : kShortSeparator);
        auto* button = new QPushButton(bar);
        button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
        button->setMinimumSize(50, 25);
        button->setStyleSheet(BoardStyle::kBarOther);
        // Slots with no exchange yet are built hidden, ready for a longer list.
        if (static_cast<size_t>(i) < m_exchanges.size()) {
            SetButton(button, static_cast<size_t>(i));
        } else {
            button->hide();
            separator->hide();
        }
        if (closing) {
            const int at = m_layout->indexOf(closing);
            m_layout->insertWidget(at, separator);
            m_layout->insertWidget(at + 1, button);
            m_categorySeparators.insert(m_categorySeparators.end() - 1, separator);
        } else {
            m_layout->addWidget(separator);
            m_layout->addWidget(button);
            m_categorySeparators.push_back(separator);
        }
        m_categoryButtons.push_back(button);
        // Each button keeps its own index, so a click picks the same slot whatever the caption
        // shows.
        connect(button, &QAbstractButton::clicked, this, [this, i] { m_pick(i); });
    }
    // During Init the closing separator does not yet exist; Init hands the slots to the fitter
    // itself afterwards.
    if (closing && m_exchangeBarFitter && buttonCount > 0)
        m_exchangeBarFitter->SetSlots(m_categoryButtons, m_categorySeparators);
}

void ExchangeBar::Init()
{
    QWidget* bar = m_bar;
    AddSlots();
    QFrame* closing = NewSeparator(bar, kShortSeparator);
    m_layout->addWidget(closing);
    m_categorySeparators.push_back(closing);

    // The overflow button and the fitter are made only once. On a later Init, after Reset, the
    // overflow button is moved behind the new closing separator.
    if (!m_exchangeOverflow) {
        m_exchangeOverflow = new QPushButton(QStringLiteral(" 更多 "), bar);
        m_exchangeOverflow->setObjectName(QStringLiteral("exchangeOverflowButton"));
        m_exchangeOverflow->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
        m_exchangeOverflow->setMinimumSize(50, 25);
        m_exchangeOverflow->setStyleSheet(BoardStyle::kBarOther);
        m_exchangeOverflow->setToolTip(QStringLiteral("其余交易所"));
        m_exchangeOverflow->hide();
        m_exchangeBarFitter = new ExchangeBarFitter(
            bar, m_lead, m_exchangeOverflow, { BoardStyle::kBarChosen, BoardStyle::kBarOther },
            [this](size_t i) { return ButtonText(i); }, [this](int i) { m_pick(i); });
    } else {
        m_layout->removeWidget(m_exchangeOverflow);
    }
    m_layout->addWidget(m_exchangeOverflow);
    m_layout->addItem(new QSpacerItem(10, 22, QSizePolicy::Expanding, QSizePolicy::Minimum));

    // -1 means no exchange button is chosen.
    m_exchangeBarFitter->SetChosen(-1);
    m_exchangeBarFitter->SetSlots(m_categoryButtons, m_categorySeparators);
    Fit();
}

void ExchangeBar::Reset()
{
    if (m_exchangeBarFitter)
        m_exchangeBarFitter->SetSlots({}, {});
    for (QPushButton* button : m_categoryButtons)
        delete button;
    for (QFrame* separator : m_categorySeparators)
        delete separator;
    m_categoryButtons.clear();
    m_categorySeparators.clear();
    m_exchangeSlots = 0;
}

void ExchangeBar::ResetSeparators()
{
    for (size_t j = 0; j < m_categorySeparators.size(); ++j)
        m_categorySeparators[j]->setMaximumSize(j == 0 ? kTallSeparator : kShortSeparator);
}

void ExchangeBar::ShowExchanges()
{
    // The bar was built for as many slots as there were then; a later list
    // with more exchanges has no buttons for the extra ones.
    const size_t slotCount = std::min(static_cast<size_t>(m_exchangeSlots), m_categoryButtons.size());
    for (size_t j = 0; j < slotCount; ++j) {
        QPushButton* button = m_categoryButtons[j];
        if (j < m_exchanges.size()) {
            button->show();
            m_categorySeparators[j]->show();
            button->setStyleSheet(BoardStyle::kBarOther);
            SetButton(button, j);
        } else {
            m_categorySeparators[j]->hide();
            button->hide();
            button->setText(QString());
            button->setToolTip(QString());
        }
    }
    // Showing the list marks the main button as chosen.
    m_main->setStyleSheet(BoardStyle::kBarChosen);
    ResetSeparators();
    if (m_exchangeBarFitter)
        m_exchangeBarFitter->SetChosen(-1);
    Fit();
}

void ExchangeBar::Highlight(int index)
{
    m_main->setStyleSheet(BoardStyle::kBarOther);
    for (size_t j = 0; j < m_categoryButtons.size(); ++j)
        m_categoryButtons[j]->setStyleSheet(
            static_cast<int>(j) == index ? BoardStyle::kBarChosen : BoardStyle::kBarOther);
    for (size_t j = 0; j < m_categorySeparators.size(); ++j) {
        // The separators on either side of the chosen button are tall. For index 2 these are
        // separators 2 and 3. For -1, only separator 0 is tall, as after ResetSeparators.
        const bool tall = static_cast<int>(j) == index || static_cast<int>(j) == index + 1;
        m_categorySeparators[j]->setMaximumSize(tall ? kTallSeparator : kShortSeparator);
    }
    if (m_exchangeBarFitter)
        m_exchangeBarFitter->SetChosen(index);
}

void ExchangeBar::ChooseMain()
{
    // The main button and the exchange buttons get the edge variants of the chosen and other
    // styles.
    m_main->setStyleSheet(BoardStyle::kBarChosenEdge);
    for (QPushButton* button : m_categoryButtons)
        button->setStyleSheet(BoardStyle::kBarOtherEdge);
    if (m_exchangeBarFitter)
        m_exchangeBarFitter->SetChosen(-1);
    ResetSeparators();
}
