// Message boxes and file dialogs with Qt widgets, owned by the main window.
#pragma once

#include <QFont>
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
    std::optional<FontChoice> choose_font(const FontChoice& initial) override;
    std::optional<std::string> open_image_path() override;

private:
    QWidget* owner_;
};

// A font as the font chooser reports it: the family, the pixel height (from the point
// size at 96 pixels per inch when the font has none, at least 1), bold from a weight of
// 700 or more, italic.
FontChoice font_choice_of(const QFont& font);

}  // namespace tivra
