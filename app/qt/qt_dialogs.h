// Message boxes and file dialogs with Qt widgets, owned by the main window.
#pragma once

#include <QWidget>

#include "app/shell.h"

namespace tivra {

class QtDialogs : public Dialogs {
public:
    explicit QtDialogs(QWidget* owner) : owner_(owner) {}

    MessageAnswer message_box(const std::string& title, const std::string& text, MessageIcon icon,
                              MessageButtons buttons) override;
    std::optional<std::string> save_document_path() override;
    std::optional<std::string> open_document_path() override;
    std::optional<std::string> open_image_path() override;

private:
    QWidget* owner_;
};

}  // namespace tivra
