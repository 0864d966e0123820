// The prompt panel's widgets: a read-only output showing plain text with character
// formats, the provider box, the one-line input and the Run button, laid out over the
// main window's client area. The panel is the PromptView the prompt logic talks to.
//
// Keys typed in the input or the output never leave the panel (the editor's shortcuts do
// not act while it is shown), and neither widget takes drops: a file dropped on the
// panel reaches the main window's drop handling.
#pragma once

#include <QWidget>

#include "app/prompt/ports.h"

class QComboBox;
class QPushButton;

namespace tivra {

class MainWindow;
class PromptInput;
class PromptOutput;

class PromptPanelWidget : public QWidget, public PromptView {
    Q_OBJECT

public:
    explicit PromptPanelWidget(MainWindow& window);

    PromptInput* input() const { return input_; }
    PromptOutput* output() const { return output_; }
    QComboBox* provider_box() const { return providers_; }
    QPushButton* run_button() const { return run_; }
    void focus_input();

    // PromptView
    void show_output(const RenderedOutput& output) override;
    void set_output_text(const std::string& text) override;
    void append_output(const std::string& text) override;
    std::string output_text() const override;
    std::u16string input_text() const override;
    void set_input_text(const std::string& text) override;
    void clear_input() override;
    void set_provider_items(const std::vector<std::string>& items, size_t selected) override;
    void edit(PanelEdit action) override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void lay_out();

    PromptOutput* output_;
    QComboBox* providers_;
    PromptInput* input_;
    QPushButton* run_;
};

}  // namespace tivra
