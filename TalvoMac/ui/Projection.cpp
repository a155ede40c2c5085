/*
 * Holds the window's shared building blocks: a relay that turns every notifying model property
 * into one sync call, labels in the window's text styles, links, buttons and a collapsible group.
 * onEveryPublishedChange reads the model's properties from Qt's meta-object data when it is called
 * and connects each notify signal to the relay's changed slot. The relay is a child of the
 * receiver, so the connections end when the view is destroyed. The label helpers build on
 * styleText, which each TextStyle adjusts in size, weight or colour.
 */
#include "TalvoMac/ui/Projection.hpp"

#include <QMetaMethod>
#include <QMetaProperty>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "TalvoMac/app/AppModel.hpp"

namespace talvo {

namespace {

// Receives every change signal of the model for one view; it lives as long
// as the view does.
class ChangeRelay : public QObject {
    Q_OBJECT
public:
    // Parenting to the receiver ties the relay's lifetime, and so its connections, to the view's.
    ChangeRelay(QObject* parent, std::function<void()> sync) : QObject(parent), sync_(std::move(sync)) {}

public slots:
    void changed() { sync_(); }

private:
    const std::function<void()> sync_;
};

}  // namespace

void onEveryPublishedChange(AppModel& model, QObject* receiver, const std::function<void()>& sync) {
    auto* relay = new ChangeRelay(receiver, sync);
    // The slot is found by its signature; this needs the moc output included at the end of the
    // file.
    const QMetaMethod slot = relay->metaObject()->method(relay->metaObject()->indexOfSlot("changed()"));
    const QMetaObject* meta = model.metaObject();
    // propertyOffset starts at the model class's own properties, skipping those its base classes
    // declare, such as QObject's objectName.
    for (int index = meta->propertyOffset(); index < meta->propertyCount(); ++index) {
        const QMetaProperty property = meta->property(index);
        if (!property.hasNotifySignal()) {
            continue;
        }
        // Every notifying property, so a field added later is followed too.
        QObject::connect(&model, property.notifySignal(), relay, slot);
    }
}

void styleText(QLabel* label, TextStyle style) {
    QFont font = label->font();
    QPalette palette = label->palette();
    // QFont() is the application's default font; a font sized in pixels reports -1 points, hence
    // the fallback: a caption on a 10-point base is 8.5 points.
    const double base = QFont().pointSizeF() > 0 ? QFont().pointSizeF() : 10;
    switch (style) {
        case TextStyle::body:
            break;
        case TextStyle::callout:
            font.setPointSizeF(base * 0.95);
            break;
        case TextStyle::caption:
            font.setPointSizeF(base * 0.85);
            break;
        case TextStyle::secondaryCaption:
            font.setPointSizeF(base * 0.85);
            // The secondary styles take the placeholder colour of the label's own palette as their
            // text colour.
            palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
            break;
        case TextStyle::secondary:
            palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
            break;
        case TextStyle::bold:
            font.setBold(true);
            break;
        case TextStyle::largeTitle:
            font.setPointSizeF(base * 2.2);
            font.setBold(true);
            break;
        case TextStyle::orange:
            palette.setColor(QPalette::WindowText, QColor(0xe6, 0x7e, 0x22));
            break;
    }
    // Font and palette start from the label's current ones, so a second call adds to the first:
    // bold, then caption, gives a small bold text.
    label->setFont(font);
    label->setPalette(palette);
}

QLabel* makeText(const QString& text, TextStyle style, bool selectable) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    // Plain text keeps a "<" in the text from being read as markup.
    label->setTextFormat(Qt::PlainText);
    if (selectable) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
    styleText(label, style);
    return label;
}

QLabel* makeLink(const QString& text) {
    // The text is escaped into a fixed href, so linkActivated always carries "link" and the caller
    // decides what to open.
    auto* link = new QLabel(QStringLiteral("<a href=\"link\">") + text.toHtmlEscaped() + QStringLiteral("</a>"));
    link->setTextFormat(Qt::RichText);
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    return link;
}

QAbstractButton* makeButton(const QString& text, bool prominent) {
    auto* button = new QPushButton(text);
    button->setDefault(prominent);
    // Without auto-default, a plain button that gets focus in a dialog does not become the one
    // Enter presses.
    button->setAutoDefault(false);
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return button;
}

Disclosure::Disclosure(const QString& title, QWidget* content, QWidget* parent)
    : QWidget(parent), content_(content) {
    auto* button = new QToolButton;
    button->setText(title);
    button->setCheckable(true);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setArrowType(Qt::RightArrow);
    button->setAutoRaise(true);
    heading_ = button;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(button);
    layout->addWidget(content);
    // Setting the same checked state again emits no toggled, so setExpanded calling setChecked
    // does not loop.
    connect(button, &QToolButton::toggled, this, [this](bool on) { setExpanded(on); });
    // The button starts unchecked, so this call is what hides the content at first.
    setExpanded(false);
}

void Disclosure::setExpanded(bool expanded) {
    heading_->setChecked(expanded);
    // heading_ is always the QToolButton made in the constructor, so the cast holds.
    static_cast<QToolButton*>(heading_)->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    content_->setVisible(expanded);
}

bool Disclosure::expanded() const {
    // The button's checked state is the only record of whether the group is open.
    return heading_->isChecked();
}

}  // namespace talvo

#include "Projection.moc"
