/*
 * Routes every message through ShowMessage: a handler set by SetMessageHandler answers it instead
 * of a box; otherwise a modal box with Ok or Yes/No buttons is shown and its button mapped back to
 * a MessageAnswer. The handler lives in a function-local static created on first use.
 */
#include "MessageBox.h"

#include <QMessageBox>

namespace {

MessageHandler& Handler() {
    static MessageHandler handler;
    return handler;
}

QMessageBox::Icon BoxIcon(MessageIcon icon) {
    switch (icon) {
    case MessageIcon::Information:
        return QMessageBox::Information;
    case MessageIcon::Warning:
        return QMessageBox::Warning;
    case MessageIcon::Critical:
        return QMessageBox::Critical;
    case MessageIcon::Question:
        return QMessageBox::Question;
    case MessageIcon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

} // namespace

MessageAnswer ShowMessage(QWidget* parent, const MessageRequest& request) {
    if (Handler()) return Handler()(request);
    const bool yesNo = request.buttons == MessageButtons::YesNo;
    QMessageBox box(BoxIcon(request.icon), request.caption, request.text,
                    yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, parent);
    const int answer = box.exec();
    // An Ok box answers Ok however it was closed.
    if (!yesNo) return MessageAnswer::Ok;
    // Any way of closing a Yes/No box other than Yes counts as No.
    return answer == QMessageBox::Yes ? MessageAnswer::Yes : MessageAnswer::No;
}

void SetMessageHandler(MessageHandler handler) {
    Handler() = std::move(handler);
}
