#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>

class ExchangeBarFitter;
class QFrame;
class QHBoxLayout;
class QPushButton;
class QWidget;

// The exchange bar under the quote lists: the main-contract button, a button
// per exchange of the list last built (each with the separator before it),
// the overflow button for the exchanges beyond the buttons or out of room,
// and the fitting of them all to the bar's width. GUI thread only.
class ExchangeBar : public QObject
{
public:
    // `lead` are the bar's widgets before the exchange buttons, `main` the
    // main-contract button among them; `pick` is called with an exchange's
    // index when its button or its overflow entry is pressed.
    ExchangeBar(QWidget* bar, QHBoxLayout* layout, std::vector<QWidget*> lead, QPushButton* main,
        std::function<void(int)> pick);

    // Exchanges of a table build: emptied first, then each met, in the order first met.
    void ClearExchanges() { m_exchanges.clear(); }
    void AddExchange(std::string name, std::string exchangeNo);
    // Exchange name (locale's character set) and exchange number.
    const std::vector<std::pair<std::string, std::string>>& Exchanges() const { return m_exchanges; }
    // Number of exchange button slots: the largest count of exchanges met.
    int Slots() const { return m_exchangeSlots; }

    // Builds the bar: the slots, the closing separator and the overflow button.
    void Init();
    // Adds the slots that Slots() has beyond the bar's buttons.
    void AddSlots();
    // Drops every slot; Init builds the bar again.
    void Reset();
    // A button for each exchange of the list, the main-contract button chosen.
    void ShowExchanges();
    // The look of the exchange at `index` chosen, the main-contract button not.
    void Highlight(int index);
    // The main-contract button chosen, with its side borders, and no exchange.
    void ChooseMain();
    // Exchange button text: a blank, the exchange's name and code, a blank;
    // a long one cut short, whole in the tool tip that SetButton gives.
    QString ButtonText(std::size_t index) const;
    void SetButton(QPushButton* button, std::size_t index) const;
    // Tells the fitter how many exchanges the list has; says once in the log
    // when some have no button of their own.
    void Fit();

    const std::vector<QPushButton*>& Buttons() const { return m_categoryButtons; }
    const std::vector<QFrame*>& Separators() const { return m_categorySeparators; }
    QPushButton* Overflow() const { return m_exchangeOverflow; }
    ExchangeBarFitter* Fitter() const { return m_exchangeBarFitter; }

private:
    void ResetSeparators();

    QWidget* m_bar;
    QHBoxLayout* m_layout;
    std::vector<QWidget*> m_lead;
    QPushButton* m_main;
    std::function<void(int)> m_pick;
    std::vector<QFrame*> m_categorySeparators;
    std::vector<QPushButton*> m_categoryButtons;
    std::vector<std::pair<std::string, std::string>> m_exchanges;
    int m_exchangeSlots = 0;
    // Buttons there are at most; the exchanges beyond are in the overflow menu.
    static constexpr int kExchangeButtonLimit = 24;
    QPushButton* m_exchangeOverflow = nullptr;
    ExchangeBarFitter* m_exchangeBarFitter = nullptr;
    bool m_exchangeCapLogged = false;
};
