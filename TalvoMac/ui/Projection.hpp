#pragma once

#include <functional>
#include <vector>

#include <QAbstractButton>
#include <QLabel>
#include <QString>
#include <QWidget>

namespace talvo {

class AppModel;

// Calls `receiver`'s `sync` whenever any published field of `model` changes,
// so a view re-reads the whole model, derived values included.
void onEveryPublishedChange(AppModel& model, QObject* receiver, const std::function<void()>& sync);

// A widget's projection of the model: each rule writes one widget property
// from the model, and apply() runs them all.
class Projection {
public:
    void add(std::function<void()> rule) { rules_.push_back(std::move(rule)); }
    void apply() const {
        for (const auto& rule : rules_) {
            rule();
        }
    }

private:
    std::vector<std::function<void()>> rules_;
};

// The text styles the window uses.
enum class TextStyle { body, callout, caption, secondaryCaption, secondary, bold, largeTitle, orange };

QLabel* makeText(const QString& text, TextStyle style = TextStyle::body, bool selectable = false);
void styleText(QLabel* label, TextStyle style);

// A link to a web page, drawn as the platform draws links; its
// linkActivated signal is the click.
QLabel* makeLink(const QString& text);

// A button in the prominent (default, accented) style or the plain one.
QAbstractButton* makeButton(const QString& text, bool prominent = false);

// A collapsible group whose heading toggles its content; starts collapsed.
class Disclosure : public QWidget {
    Q_OBJECT
public:
    Disclosure(const QString& title, QWidget* content, QWidget* parent = nullptr);
    void setExpanded(bool expanded);
    bool expanded() const;
    QWidget* content() const noexcept { return content_; }

private:
    QAbstractButton* heading_;
    QWidget* content_;
};

}  // namespace talvo
