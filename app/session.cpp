/*
 * Builds the starting document and resets the shared editor globals to it; init_session relies on
 * make_new_document leaving section 0 with a paragraph, because the caret is placed there.
 */
#include "app/session.h"

#include "app/globals.h"

namespace tivra {

Document make_new_document() {
    Document doc;
    doc.metadata().title = "Untitled";
    doc.metadata().language = "ko-KR";

    CharStyle normal;
    normal.name = "Normal";
    normal.font_family = "Malgun Gothic";
    normal.size_pt = 10.0f;
    doc.add_char_style(normal);

    // Copied from Normal, so Bold keeps its family and size and differs only in being bold.
    CharStyle bold = normal;
    bold.name = "Bold";
    bold.bold = true;
    doc.add_char_style(bold);

    ParaStyle body;
    body.name = "Body";
    doc.add_para_style(body);

    PageStyle a4;
    a4.name = "A4";
    doc.add_page_style(a4);

    Paragraph* para = doc.add_paragraph(StructureType::Body, 1);
    Run run;
    run.style_id = 1;
    para->runs.push_back(run);
    return doc;
}

void init_session() {
    g_document = make_new_document();
    const Section& section = g_document.section_at(0);
    // front() needs the paragraph that make_new_document added; the caret goes to its first
    // position.
    g_cursor.set(Position{section.id, section.paragraphs.front().id, 0, 0});

    g_edit_history.clear();
    g_edit_history.load_log(edit_log_path());

    g_current_path.clear();
    g_modified = false;
    g_find_hits.clear();
    g_find_index = -1;
}

}  // namespace tivra
