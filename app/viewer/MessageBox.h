// Every message box of the viewer goes through ShowMessage, so that tests can answer them.
#pragma once

#include <QString>

#include <functional>

class QWidget;

enum class MessageIcon { None, Information, Warning, Critical, Question };
enum class MessageButtons { Ok, YesNo };
enum class MessageAnswer { Ok, Yes, No };

struct MessageRequest {
    QString caption;
    QString text;
    MessageIcon icon = MessageIcon::None;
    MessageButtons buttons = MessageButtons::Ok;
};

using MessageHandler = std::function<MessageAnswer(const MessageRequest&)>;

// Shows the message as a modal box (or hands it to the handler set below) and returns the answer.
MessageAnswer ShowMessage(QWidget* parent, const MessageRequest& request);

// Replaces the message boxes by `handler`; an empty handler brings the boxes back.
void SetMessageHandler(MessageHandler handler);
