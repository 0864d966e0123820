#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "knowledge/extract.h"
#include "knowledge/inflate.h"
#include "knowledge/markup_stripper.h"
#include "tests/knowledge/deflate_helpers.h"
#include "tests/knowledge/extract_test_util.h"

namespace tivra {
namespace {

using testing::make_zip;
using testing::ZipEntry;
using testing::ZipLayout;

TEST(StripXmlTags, DropsTagsDecodesTheFiveEntitiesAndBreaksParagraphs) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a &amp; b &lt;c&gt; &quot;q&quot; &apos; &#65; &abcdefghij; & end &",
         "a & b <c> \"q\" ' A &abcdefghij; & end &"},
        {"&abcdefgh;", "?"},             // ';' 9 bytes after the '&': an entity
        {"&abcdefghi;", "&abcdefghi;"},  // 10 bytes after: copied
        {"&;x", "?x"},
        {"<a:p><a:pPr/><a:r><a:t>One</a:t></a:r></a:p><a:p><a:r><a:t>Two</a:t></a:r></a:p>", "One\nTwo"},
        {"<text:p>A</text:p><text:p>B</text:p><text:span>C</text:span>", "A\nBC"},
        {"<w:p><w:r><w:t>x</w:t></w:r></w:p><w:p w:rsid=\"1\">y</w:p>", "x\ny"},
        {"x<w:br/>y", "x\ny"},
        {"<w:pPr>x</w:pPr><w:pict>y", "xy"},  // "<w:p" alone is not a paragraph
        {"a<!-- c > d -->e", "a d --e"},      // a comment ends at its first '>'
        {"<x attr=\"&amp;\">t</x>", "t"},     // entities inside tags are dropped with the tag
        {"a > b", "a b"},                     // a stray '>' is dropped as well
        {"\xED\x95\x9C<b>\xEA\xB8\x80</b>", "\xED\x95\x9C\xEA\xB8\x80"},
        {"<a:p", ""},
        {"x<", "x"},
        // A name cut off by the end of the markup adds nothing.
        {"x<a:p", "x"},
        {"x<w:p", "x"},
        {"x<w:br", "x"},
        {"x<text:", "x"},
        {"x<w:br attr", "x\n"},  // its name ended, its tag did not
        // A tag runs to its first '>': a '<' inside it starts nothing.
        {"x<a <w:p>y", "xy"},
        {"x<w<w<w<w<w<w<w>y", "xy"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_xml_tags(c.in), c.out) << c.in;
}

// Words that a document keeps apart stay apart: an element adds a line feed, a tab or a
// space before itself by its whole name, one table of cases per dialect.
TEST(StripXmlTags, SeparateWordsStaySeparate) {
    struct Case {
        std::string in, out;
    };
    const Case wordprocessing[] = {
        {"<w:p><w:r><w:t>Alpha</w:t></w:r><w:r><w:tab/><w:t>Bravo</w:t></w:r></w:p>", "Alpha\tBravo"},
        {"<w:r><w:t>Echo</w:t><w:br/><w:t>Foxtrot</w:t><w:cr/><w:t>Golf</w:t></w:r>", "Echo\nFoxtrot\nGolf"},
        {"<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Title</w:t></w:r></w:p>"
         "<w:p w:rsidR=\"00A1\"><w:r><w:t>Body</w:t></w:r></w:p>",
         "Title\nBody"},
        // A name ends at '/' or white space.
        {"a<w:p/>b<w:p\t>c<w:p\n>d<w:p\r\nw:rsidR=\"1\">e", "a\nb\nc\nd\ne"},
        {"<w:r><w:t>Hel</w:t></w:r><w:proofErr w:type=\"spellStart\"/><w:r><w:t>lo</w:t></w:r>", "Hello"},
        {"<w:pict/>a<w:pPr/>b<w:brk/>c<w:tabs><w:tab w:val=\"left\"/></w:tabs>d", "abc\td"},
        {"Alpha <w:tab/>Bravo<w:tab/><w:tab/>Charlie", "Alpha Bravo\tCharlie"},
    };
    const Case drawing[] = {
        {"<a:p><a:r><a:t>Echo</a:t></a:r><a:br/><a:r><a:t>Foxtrot</a:t></a:r></a:p>"
         "<a:p><a:pPr algn=\"ctr\"/><a:r><a:t>Golf</a:t></a:r></a:p>",
         "Echo\nFoxtrot\nGolf"},
        {"<a:r><a:rPr><a:solidFill><a:prstClr val=\"black\"/></a:solidFill></a:rPr><a:t>Hel</a:t></a:r>"
         "<a:r><a:rPr><a:prstClr/></a:rPr><a:t>lo</a:t></a:r>",
         "Hello"},
        {"<p:sp><p:txBody><a:bodyPr/><a:p><a:r><a:t>One</a:t></a:r></a:p></p:txBody></p:sp>", "One"},
    };
    const Case open_document[] = {
        {"<text:p>ends with zephyr</text:p><text:h text:outline-level=\"1\">Methods</text:h>",
         "ends with zephyr\nMethods"},
        {"<text:p>\xEB\x81\x9D\xEB\x82\x9C\xEB\x8B\xA4</text:p><text:h>\xEC\x9A\x94\xEC\x95\xBD</text:h>",
         "\xEB\x81\x9D\xEB\x82\x9C\xEB\x8B\xA4\n\xEC\x9A\x94\xEC\x95\xBD"},
        {"<text:p>Alpha<text:tab/>Bravo<text:line-break/>Charlie</text:p>", "Alpha\tBravo\nCharlie"},
        {"<text:p>two<text:s/>words, three <text:s text:c=\"2\"/>spaces</text:p>", "two words, three spaces"},
        {"<text:p>Page <text:page-number text:select-page=\"current\">3</text:page-number></text:p>",
         "Page 3"},
        {"<text:list><text:list-item><text:p>one</text:p></text:list-item>"
         "<text:list-item><text:p>two</text:p></text:list-item></text:list>"
         "<text:p><text:span>th</text:span>ree</text:p>",
         "one\ntwo\nthree"},
        {"<text:p>a<text:soft-page-break/>b<text:sequence>c</text:sequence><text:hidden-text/>d</text:p>",
         "abcd"},
    };
    const Case spreadsheet[] = {
        {"<sst count=\"4\"><si><t>Name</t></si><si><t>Age</t></si><si><r><t>Ci</t></r><r><t>ty</t></r></si>"
         "<si><t>\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4</t></si></sst>",
         "Name\nAge\nCity\n\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"},
        {"<cols><col min=\"1\"/></cols><sheetData>"
         "<row r=\"1\"><c r=\"A1\"><v>0</v></c><c r=\"B1\"><v>12</v></c></row>"
         "<row r=\"2\"><c r=\"A2\"><v>3</v></c><c r=\"B2\" t=\"s\"><v>4</v></c><c r=\"C2\"/></row>"
         "</sheetData>",
         "0\t12\n3\t4\t"},
        {"<cellXfs><xf/></cellXfs><sheetViews><sheetView/></sheetViews><rowBreaks/>x<colBreaks/>y", "xy"},
    };
    // Comments, CDATA sections, processing instructions and end tags add nothing.
    const Case nothing[] = {
        {"a<!--w:p-->b<?w:p x?>c<![CDATA[w:p]]>d</w:p>e</text:h>f</row>g", "abcdefg"},
        {"<?xml version=\"1.0\"?><w:document><w:body><w:p>x</w:p></w:body></w:document>", "x"},
    };
    const std::pair<MarkupFormat, std::span<const Case>> tables[] = {
        {MarkupFormat::kWordprocessing, wordprocessing}, {MarkupFormat::kDrawing, drawing},
        {MarkupFormat::kOpenDocument, open_document},    {MarkupFormat::kSpreadsheet, spreadsheet},
        {MarkupFormat::kWordprocessing, nothing},        {MarkupFormat::kOpenDocument, nothing},
    };
    for (const auto& [format, table] : tables) {
        for (const Case& c : table) EXPECT_EQ(strip_xml_tags(c.in, format), c.out) << c.in;
    }
}

// Constructs that sit beside words or inside a sentence, as office suites write them: each
// is a word apart, and what is inline (fields, runs, codes of style) keeps a word whole.
TEST(StripXmlTags, ConstructsBesideWordsAreWordsApartAndInlineOnesKeepWordsWhole) {
    struct Case {
        std::string in, out;
    };
    const Case wordprocessing[] = {
        // A fraction in a formula: numerator and denominator.
        {"<m:oMath><m:f><m:num><m:r><m:t>profit</m:t></m:r></m:num><m:den><m:r><m:t>cost</m:t></m:r></m:den>"
         "</m:f></m:oMath>",
         "profit cost "},
        {"<m:oMath><m:r><m:t>pro</m:t></m:r><m:r><m:t>fit</m:t></m:r></m:oMath>", "profit "},
    };
    const Case spreadsheet[] = {
        // Header and footer codes: sections apart, every other code nothing.
        {"<c><v>5</v></c></row><headerFooter><oddHeader>&amp;LSheetheaderword&amp;C시트머리글&amp;RRight"
         "</oddHeader></headerFooter>",
         "5\nSheetheaderword\t시트머리글\tRight"},
        {"<x:evenFooter>&amp;\"Arial,Bold\"&amp;12&amp;KFF0000Big&amp;Bword &amp;K01+033tinted&amp;S"
         "</x:evenFooter>",
         "Bigword tinted"},
        {"<firstHeader>Page &amp;P of &amp;N, &amp;D &amp;T &amp;F &amp;A &amp;Z&amp;G R&amp;&amp;D &amp;"
         "</firstHeader>",
         "Page of , R&D "},
        {"<oddFooter>&amp;L&amp;8&amp;I</oddFooter>", ""},
        // Codes are read only in headers and footers.
        {"<si><t>R&amp;D &amp;LLeft</t></si>", "R&D &LLeft"},
        // The formulas of a data validation and a conditional format after the last cell.
        {"<c><v>99</v></c></row></sheetData><dataValidations count=\"1\"><dataValidation type=\"list\" "
         "sqref=\"C1\"><formula1>\"Yes,No\"</formula1><formula2>0</formula2></dataValidation>"
         "</dataValidations>",
         "99 \"Yes,No\" 0 "},
        {"<c><v>99</v></c></row></sheetData><conditionalFormatting sqref=\"A1\"><cfRule type=\"cellIs\" "
         "operator=\"between\"><formula>Delta</formula><formula>Echo</formula></cfRule>"
         "</conditionalFormatting>",
         "99 Delta Echo "},
        {"<x14:dataValidation><x14:formula1><xm:f>Lists!$A$1:$A$3</xm:f></x14:formula1>"
         "<xm:sqref>C1</xm:sqref></x14:dataValidation>",
         "Lists!$A$1:$A$3 C1 "},
    };
    const Case open_document[] = {
        // A comment's author and date are apart; a date or title field in a sentence is not.
        {"<text:p>Report <text:date text:date-value=\"2024-01-01\">2024-01-01</text:date>, final</text:p>",
         "Report 2024-01-01, final"},
        {"<text:p>Re<text:date>port</text:date>s by <text:creator>Kim</text:creator>'s "
         "<text:title>Doc</text:title>s</text:p>",
         "Reports by Kim's Docs"},
        {"<office:annotation><dc:creator>Kim</dc:creator><dc:date>2024</dc:date></office:annotation>",
         "Kim 2024 "},
        // The prefix decides, in any size (a longer one than any entry's never matches).
        {"<x:creator>Ki</x:creator>m<averyverylongprefix:date>20</averyverylongprefix:date>24", "Kim2024"},
        // Index, table of contents and bibliography titles after a paragraph.
        {"<text:p>Lastword</text:p><text:alphabetical-index><text:alphabetical-index-source>"
         "<text:index-title-template text:style-name=\"T\">Indexheading</text:index-title-template>"
         "</text:alphabetical-index-source></text:alphabetical-index><text:p>Next</text:p>",
         "Lastword\nIndexheading\nNext"},
        // An image's title and description; a chart table's label and its cell range.
        {"<text:p>Before<draw:frame><draw:image/><svg:title>Title</svg:title><svg:desc>Description</svg:desc>"
         "</draw:frame>After</text:p>",
         "Before\nTitle Description \nAfter"},
        {"<table:table-cell office:value-type=\"string\"><text:p>Sales</text:p><draw:g><svg:desc>"
         "Sheet1.B1:Sheet1.B1</svg:desc></draw:g></table:table-cell>",
         "Sales Sheet1.B1:Sheet1.B1 "},
        // A formula's tokens.
        {"<math><semantics><mrow><mi>x</mi><mo>=</mo><mfrac><mi>alpha</mi><mi>beta</mi></mfrac><mn>2</mn>"
         "</mrow></semantics></math>",
         "x = alpha beta 2 "},
    };
    const std::pair<MarkupFormat, std::span<const Case>> tables[] = {
        {MarkupFormat::kWordprocessing, wordprocessing},
        {MarkupFormat::kSpreadsheet, spreadsheet},
        {MarkupFormat::kOpenDocument, open_document},
        {MarkupFormat::kAny, wordprocessing},
        {MarkupFormat::kAny, spreadsheet},
        {MarkupFormat::kAny, open_document},
    };
    for (const auto& [format, table] : tables) {
        for (const Case& c : table) EXPECT_EQ(strip_xml_tags(c.in, format), c.out) << c.in;
    }
}

// The text of `xml` fed to a stripper in pieces that end at each of `cuts`.
std::string strip_in_pieces(std::string_view xml, MarkupFormat format, std::span<const size_t> cuts) {
    std::string out;
    MarkupStripper stripper(out, format);
    size_t from = 0;
    for (const size_t cut : cuts) {
        stripper.feed(xml.substr(from, cut - from));
        from = cut;
    }
    stripper.feed(xml.substr(from));
    stripper.finish();
    return out;
}

// Formulas in a sentence, hyphens written as elements, drawing shapes that hold text, white
// space from any source (the markup's text, tags, entities, line ends of any system), and
// names that end alike or start oddly. Each gives its text whole, fed one byte at a time
// and cut at any one byte.
TEST(StripXmlTags, TheTextOfEveryConstructIsTheSameInPiecesOfAnySize) {
    struct Case {
        MarkupFormat format;
        std::string in, out;
    };
    std::vector<Case> cases = {
        // A formula in a sentence is a word apart, one on its own a line apart; its runs
        // stay inline.
        {MarkupFormat::kWordprocessing,
         "<w:p><w:r><w:t>Before</w:t></w:r><m:oMath><m:r><m:t>Mid+</m:t></m:r><m:r><m:t>1</m:t></m:r>"
         "</m:oMath><w:r><w:t>After</w:t></w:r></w:p>",
         "Before Mid+1 After"},
        {MarkupFormat::kWordprocessing,
         "<w:p><w:r><w:t>Lead</w:t></w:r><m:oMathPara><m:oMath><m:r><m:t>Disp</m:t></m:r></m:oMath>"
         "</m:oMathPara><w:r><w:t>Tail</w:t></w:r></w:p>",
         "Lead\nDisp \nTail"},
        // A hyphen no line breaks at gives a hyphen, a soft hyphen nothing.
        {MarkupFormat::kWordprocessing,
         "<w:r><w:t>well</w:t><w:noBreakHyphen/><w:t>known</w:t><w:softHyphen/><w:t>ness</w:t></w:r>",
         "well-knownness"},
        {MarkupFormat::kWordprocessing, "<w:p/><w:noBreakHyphen/><w:t>x</w:t>", "-x"},
        // White space never doubles, whatever gives it.
        {MarkupFormat::kWordprocessing,
         "<w:r><w:t xml:space=\"preserve\">is on </w:t></w:r><w:r><w:instrText xml:space=\"preserve\"> DATE "
         "</w:instrText></w:r>",
         "is on DATE "},
        {MarkupFormat::kWordprocessing,
         "<w:r><w:t>a</w:t></w:r><w:pict><v:shape><v:formulas>\n<v:f eqn=\"a\"/>\n<v:f eqn=\"b\"/>\n"
         "</v:formulas></v:shape></w:pict><w:p>b</w:p>",
         "a\nb"},
        {MarkupFormat::kWordprocessing, "a\r\n\r\n<w:p/>b\rc \r\n\td", "a\nb\nc \nd"},
        {MarkupFormat::kWordprocessing, "a&#10;&#13;&#10;b&#32;&#9; c&#32;&#10;d", "a\nb c \nd"},
        {MarkupFormat::kWordprocessing, "a  \t b\n\n\nc \n\n d\t<w:tab/> e", "a b\nc \nd\te"},
        {MarkupFormat::kWordprocessing, "\n\n x", "\nx"},
        {MarkupFormat::kSpreadsheet, "<oddHeader>&amp;LLeft &amp;P &amp;N right&amp;C &amp;R</oddHeader>",
         "Left right\t"},
        // Names that end in the same eight bytes as one in a table, or are longer or shorter
        // than it by bytes before those, are other names.
        {MarkupFormat::kWordprocessing, "a<w:xootnoteReference/>b<w:footnoteReference/>c", "ab c"},
        {MarkupFormat::kWordprocessing, "a<w:endnoteReference/>b<w:commentReference/>c", "a b c"},
        {MarkupFormat::kSpreadsheet, "a<xformula1>b<formula1>c<rmula1>d", "ab cd"},
        {MarkupFormat::kWordprocessing, std::string("a<\0p>b<w:\0p>c<w:p>d", 19), "abc\nd"},
        // Names that start with ':', or whose prefix is empty, cut anywhere.
        {MarkupFormat::kOpenDocument, "<:dc:creator>Kim</:dc:creator>s<:creator>Lee</:creator>", "KimsLee"},
        {MarkupFormat::kOpenDocument, "a<dc:creator>Kim</dc:creator>b<::dc:date>2024</::dc:date>c",
         "a Kim b2024c"},
        // A name of another vocabulary that shares a shape's local name is not one.
        {MarkupFormat::kOpenDocument, "<text:p>Mid<svg:rect/>word</text:p>", "Midword"},
    };
    // Every drawing shape that may hold paragraphs is set apart as a frame is.
    for (const char* shape : {"custom-shape", "caption", "rect", "ellipse", "circle", "line", "polyline",
                              "polygon", "regular-polygon", "path", "connector", "measure", "frame"}) {
        const std::string name = std::string("draw:") + shape;
        const std::string in = "<text:p>Before<" + name +
                               " text:anchor-type=\"paragraph\"><text:p>Inside</text:p></" + name + ">After";
        cases.push_back({MarkupFormat::kOpenDocument, in + "</text:p>", "Before\nInside\nAfter"});
    }
    for (const Case& c : cases) {
        const std::string whole = strip_xml_tags(c.in, c.format);
        EXPECT_EQ(whole, c.out) << c.in;
        std::vector<size_t> every_byte;
        for (size_t cut = 1; cut < c.in.size(); ++cut) every_byte.push_back(cut);
        EXPECT_EQ(strip_in_pieces(c.in, c.format, every_byte), whole) << c.in;
        for (size_t cut = 1; cut < c.in.size(); ++cut) {
            const size_t one_cut[] = {cut};
            EXPECT_EQ(strip_in_pieces(c.in, c.format, one_cut), whole) << c.in << " cut at " << cut;
        }
    }
}

// Hand-made parts as office suites write them, each read from an archive under its own
// name, which chooses the table of its format: the words the part must give, with a
// block that sits inside a paragraph (a note, a comment, a text box, a frame, a field's
// code, a phonetic reading) set apart at its end as at its start, whatever prefix the
// elements have, and every element of a part of properties a word apart.
TEST(ZipText, EachPartSeparatesWordsByTheTableOfItsFormat) {
    struct Case {
        const char* name;
        std::string xml;
        std::string text;
    } cases[] = {
        {"content.xml",
         "<text:p>golf<text:note text:id=\"ftn1\" text:note-class=\"footnote\"><text:note-citation>3"
         "</text:note-citation><text:note-body><text:p>Note text</text:p></text:note-body></text:note>hotel"
         "</text:p>",
         "golf 3\nNote text hotel"},
        {"content.xml",
         "<text:p>golf<office:annotation><dc:creator>Reviewer Kim</dc:creator><dc:date>2024-03-01T10:00:00"
         "</dc:date><text:p>Looks fine</text:p></office:annotation>hotel</text:p>",
         "golf Reviewer Kim 2024-03-01T10:00:00 \nLooks fine hotel"},
        {"content.xml",
         "<text:tracked-changes><text:changed-region text:id=\"ct1\"><text:insertion><office:change-info>"
         "<dc:creator>Reviewer Kim</dc:creator><dc:date>2024-03-01T10:00:00</dc:date></office:change-info>"
         "</text:insertion></text:changed-region></text:tracked-changes><text:p>golf</text:p>",
         "Reviewer Kim 2024-03-01T10:00:00 \ngolf"},
        {"content.xml",
         "<text:p>golf<draw:frame draw:name=\"Frame1\" text:anchor-type=\"as-char\"><draw:text-box><text:p>"
         "frame words</text:p></draw:text-box></draw:frame>hotel</text:p>",
         "golf\nframe words\nhotel"},
        // An OpenDocument styles.xml holds the headers and footers: body text.
        {"styles.xml",
         "<style:master-page><style:header><text:p>Header "
         "<text:span>wo</text:span>rds</text:p></style:header>"
         "<style:footer><text:p>Footer words</text:p></style:footer></style:master-page>",
         "Header words\nFooter words"},
        {"content.xml",
         "<text:p>Hel<text:span>l</text:span><text:a xlink:href=\"x\">o</text:a><text:bookmark "
         "text:name=\"b\"/>"
         "wo<text:soft-page-break/>r<text:change-start text:change-id=\"c\"/>ld<text:change-end "
         "text:change-id=\"c\"/></text:p>",
         "Helloworld"},
        // A text box and its fallback for older readers, each a block of its own.
        {"word/document.xml",
         "<w:p><w:r><w:t>golf</w:t></w:r><w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing>"
         "<wp:anchor><a:graphic><a:graphicData><wps:wsp><wps:txbx><w:txbxContent><w:p><w:r><w:t>box words"
         "</w:t></w:r></w:p></w:txbxContent></wps:txbx></wps:wsp></a:graphicData></a:graphic></wp:anchor>"
         "</w:drawing></mc:Choice><mc:Fallback><w:pict><v:rect><v:textbox><w:txbxContent><w:p><w:r><w:t>"
         "box words</w:t></w:r></w:p></w:txbxContent></v:textbox></v:rect></w:pict></mc:Fallback>"
         "</mc:AlternateContent></w:r><w:r><w:t>hotel</w:t></w:r></w:p>",
         "golf\nbox words\nbox words\nhotel"},
        // An image as a character between two words, its description an attribute.
        {"word/document.xml",
         "<w:p><w:r><w:t>Imagebefore</w:t></w:r><w:r><w:drawing><wp:inline><wp:docPr id=\"1\" "
         "name=\"Image1\" descr=\"Imagedescription\"/><a:graphic/></wp:inline></w:drawing></w:r><w:r><w:t>Imageafter</w:t>"
         "</w:r></w:p>",
         "Imagebefore\nImageafter"},
        {"word/document.xml",
         "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\"> REF "
         "_Ref1 \\h</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>Figure"
         "</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>",
         " REF _Ref1 \\h Figure"},
        {"word/document.xml",
         "<w:p><w:r><w:t>Left</w:t></w:r><w:r><w:ptab w:relativeTo=\"margin\" w:alignment=\"right\" "
         "w:leader=\"none\"/><w:t>Right</w:t></w:r></w:p>",
         "Left\tRight"},
        {"word/document.xml",
         "<w:p><w:r><w:t>golf</w:t></w:r><w:r><w:footnoteReference w:id=\"2\"/></w:r><w:r><w:t>hotel</w:t>"
         "</w:r><w:r><w:commentReference w:id=\"0\"/></w:r><w:r><w:t>india</w:t></w:r></w:p>",
         "golf hotel india"},
        {"word/document.xml",
         "<w:p><w:r><w:t>go</w:t></w:r><w:r><w:ruby><w:rubyPr/><w:rt><w:r><w:t>かんじ</w:t></w:r></w:rt>"
         "<w:rubyBase><w:r><w:t>漢字</w:t></w:r></w:rubyBase></w:ruby></w:r></w:p>",
         "go かんじ 漢字"},
        {"word/document.xml",
         "<document xmlns=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><body><p><r><t>"
         "Alpha</t></r><r><tab/><t>Bravo</t></r></p><p><r><t>Charlie</t></r></p></body></document>",
         "Alpha\tBravo\nCharlie"},
        {"word/document.xml",
         "<w:p><w:r><w:t>Hel</w:t></w:r><w:proofErr w:type=\"spellStart\"/><w:bookmarkStart w:id=\"0\"/><w:r>"
         "<w:t>l</w:t></w:r><w:bookmarkEnd w:id=\"0\"/><w:ins "
         "w:author=\"Kim\"><w:r><w:t>o</w:t></w:r></w:ins>"
         "<w:del><w:r><w:delText>w</w:delText></w:r></w:del><w:sdt><w:sdtContent><w:r><w:t>or</w:t></w:r>"
         "</w:sdtContent></w:sdt><w:hyperlink><w:r><w:t>l</w:t></w:r></w:hyperlink><w:r><w:softHyphen/>"
         "<w:t>d</w:t></w:r><w:smartTag><w:r><w:t>s</w:t></w:r></w:smartTag><w:fldSimple w:instr=\"PAGE\">"
         "<w:r><w:t>x</w:t></w:r></w:fldSimple></w:p>",
         "Helloworldsx"},
        {"xl/worksheets/sheet1.xml",
         "<sheetData><row r=\"1\"><c r=\"A1\"><f>A1*2</f><v>0</v></c><c r=\"B1\" t=\"str\"><f>\"x\"&amp;\"y\""
         "</f><v>xy</v></c></row></sheetData>",
         "A1*2 0\t\"x\"&\"y\" xy"},
        {"xl/worksheets/sheet1.xml",
         "<sheetData><row r=\"1\"><c r=\"A1\"><v>5</v></c></row></sheetData><headerFooter><oddHeader>"
         "&amp;CQuarterly</oddHeader><oddFooter>Page &amp;P</oddFooter></headerFooter>",
         "5\nQuarterly\nPage "},
        {"xl/worksheets/sheet1.xml",
         "<x:worksheet><x:sheetData><x:row r=\"1\"><x:c r=\"A1\"><x:v>1</x:v></x:c><x:c r=\"B1\"><x:v>2</x:v>"
         "</x:c></x:row><x:row r=\"2\"><x:c r=\"A2\"><x:v>3</x:v></x:c></x:row></x:sheetData></x:worksheet>",
         "1\t2\n3"},
        {"xl/sharedStrings.xml",
         "<x:sst><x:si><x:t>Name</x:t></x:si><x:si><x:r><x:t>A</x:t></x:r><x:r><x:t>ge</x:t></x:r></x:si>"
         "</x:sst>",
         "Name\nAge"},
        {"xl/sharedStrings.xml",
         "<sst><si><t>東京</t><rPh sb=\"0\" eb=\"2\"><t>トウキョウ</t></rPh><phoneticPr fontId=\"1\"/></si>"
         "<si><t>大阪</t></si></sst>",
         "東京 トウキョウ \n大阪"},
        {"word/charts/chart1.xml",
         "<c:chartSpace><c:chart><c:title><c:tx><c:rich><a:p><a:r><a:t>Sal</a:t></a:r><a:r><a:t>es</a:t>"
         "</a:r></a:p></c:rich></c:tx></c:title><c:plotArea><c:barChart><c:ser><c:tx><c:strRef><c:f>"
         "Sheet1!$B$1</c:f><c:strCache><c:ptCount val=\"1\"/><c:pt idx=\"0\"><c:v>Revenue</c:v></c:pt>"
         "</c:strCache></c:strRef></c:tx><c:cat><c:strRef><c:f>Sheet1!$A$2:$A$3</c:f><c:strCache><c:pt "
         "idx=\"0\"><c:v>North</c:v></c:pt><c:pt idx=\"1\"><c:v>South</c:v></c:pt></c:strCache></c:strRef>"
         "</c:cat><c:val><c:numRef><c:f>Sheet1!$B$2:$B$3</c:f><c:numCache><c:formatCode>General"
         "</c:formatCode><c:pt idx=\"0\"><c:v>4.3</c:v></c:pt><c:pt idx=\"1\"><c:v>2.5</c:v></c:pt>"
         "</c:numCache></c:numRef></c:val></c:ser></c:barChart></c:plotArea></c:chart></c:chartSpace>",
         "Sales\nSheet1!$B$1\nRevenue\nSheet1!$A$2:$A$3\nNorth\nSouth\nSheet1!$B$2:$B$3\nGeneral\n4.3\n2.5"},
        // Part names in any case.
        {"Word/Document.XML", "<w:p><w:r><w:t>Alpha</w:t></w:r></w:p><w:p><w:r><w:t>Bravo</w:t></w:r></w:p>",
         "Alpha\nBravo"},
        {"CONTENT.XML", "<text:p>Alpha</text:p><text:h>Bravo</text:h>", "Alpha\nBravo"},
        // A chart under a path of no known format reads by all four tables.
        {"x/chart1.xml",
         "<c:cat><c:strRef><c:f>Sheet1!$A$2:$A$3</c:f><c:strCache><c:pt idx=\"0\"><c:v>North</c:v></c:pt>"
         "<c:pt idx=\"1\"><c:v>South</c:v></c:pt></c:strCache></c:strRef></c:cat>",
         "Sheet1!$A$2:$A$3 \nNorth\nSouth"},
        // The cached cells of a linked workbook.
        {"xl/externalLinks/externalLink1.xml",
         "<externalLink><externalBook r:id=\"rId1\"><sheetNames><sheetName val=\"Sheet1\"/></sheetNames>"
         "<sheetDataSet><sheetData sheetId=\"0\"><row r=\"1\"><cell r=\"A1\" t=\"str\"><v>Remote</v></cell>"
         "<cell r=\"B1\" t=\"str\"><v>Value</v></cell></row></sheetData></sheetDataSet></externalBook>"
         "</externalLink>",
         "Remote\tValue"},
        // The ZIP form of HWP: paragraphs, line breaks, tabs, non-breaking and fixed-width
        // spaces; runs and soft hyphens inside a word.
        {"Contents/section0.xml",
         "<hs:sec><hp:p><hp:run><hp:t>First<hp:lineBreak/>Second<hp:tab width=\"4000\"/>Third<hp:nbSpace/>"
         "Fourth<hp:fwSpace/>Fifth</hp:t></hp:run></hp:p><hp:p><hp:run><hp:t>Six</hp:t></hp:run><hp:run>"
         "<hp:t>th<hp:hyphen/>word</hp:t></hp:run></hp:p></hs:sec>",
         "First\nSecond\tThird Fourth Fifth\nSixthword"},
        {"docProps/core.xml",
         "<?xml version=\"1.0\"?><cp:coreProperties><dc:title>Titled report</dc:title><dc:language>en-US"
         "</dc:language><cp:revision>0</cp:revision></cp:coreProperties>",
         "Titled report\nen-US\n0\n"},
        {"docProps/app.xml",
         "<Properties><Template>Normal.dotm</Template><TotalTime>0</TotalTime><Application>LibreOffice/7.4"
         "</Application></Properties>",
         "Normal.dotm\n0\nLibreOffice/7.4\n"},
        {"settings.xml",
         "<office:settings><config:config-item-set config:name=\"ooo:view-settings\"><config:config-item "
         "config:name=\"ViewAreaTop\" config:type=\"long\">0</config:config-item><config:config-item "
         "config:name=\"ShowRedlineChanges\" config:type=\"boolean\">true</config:config-item>"
         "</config:config-item-set></office:settings>",
         "0\ntrue\n"},
        {"meta.xml",
         "<office:meta><meta:generator>LibreOffice/7.4</meta:generator><dc:title>Field report</dc:title>"
         "</office:meta>",
         "LibreOffice/7.4\nField report\n"},
    };
    for (const Case& c : cases) {
        for (const bool deflate : {false, true}) {
            EXPECT_EQ(extract_zip_text_from_buffer(make_zip({{c.name, c.xml, deflate}}), 1 << 20),
                      "--- " + std::string(c.name) + " ---\n" + c.text + "\n")
                << c.xml;
        }
    }
}

TEST(StripXmlTags, DecodesNumericCharacterReferencesToUtf8) {
    const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string in, out;
    } cases[] = {
        {"&#54620;&#xAE00;", "\xED\x95\x9C\xEA\xB8\x80"},  // Hangul, decimal and hexadecimal
        {"<t>&#xBB38;&#49436;</t>", "\xEB\xAC\xB8\xEC\x84\x9C"},
        {"&#x1F600;&#128512;", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},  // beyond the BMP
        {"&#65;&#x41;&#X61;&#xe9;&#00065;",
         "AAa\xC3\xA9"
         "A"},
        {"&#1;", "\x01"},
        {"&#1114111;", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
        // No character: zero, surrogates, past U+10FFFF, no or wrong digits.
        {"&#0;", bad},
        {"&#xD800;&#57343;", bad + bad},
        {"&#x110000;&#1114112;&#9999999;&#xFFFFFF;", bad + bad + bad + bad},
        {"&#;&#x;&#12a;&#xG1;&#-1;&# 65;&#+65;", bad + bad + bad + bad + bad + bad + bad},
        // Without a ';' close enough, the bytes are copied as they stand.
        {"&#65 x", "&#65 x"},
        {"&#000000065;", "&#000000065;"},
        {"&lt;&#60;&amp;&#x26;", "<<&&"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_xml_tags(c.in), c.out) << c.in;
}

TEST(StripXmlTags, StaysLinearOnLongRunsOfAmpersands) {
    // A quadratic entity search would take minutes here.
    const std::string amps(8 << 20, '&');
    EXPECT_EQ(strip_xml_tags(amps), amps);
}

TEST(IsTextZipEntry, KnowsTheBodyPartsAndTheTextExtensions) {
    for (const char* yes :
         {"word/document.xml", "WORD/Document.XML", "xl/sharedStrings.xml", "ppt/slides/slide1.xml",
          "ppt/slides/_rels/slide1.xml.rels", "content.xml", "docProps/app.xml", "a/b/readme.TXT",
          "src/Main.java", "x.c", "y.h", "notes.md", "Contents/section0.xml"}) {
        EXPECT_TRUE(is_text_zip_entry(yes)) << yes;
    }
    for (const char* no : {"", "word/", "word/media/image1.png", "META-INF/MANIFEST.MF", "a.class",
                           "ppt/slideLayouts/x.rels", "mimetype", "x.xmlz"}) {
        EXPECT_FALSE(is_text_zip_entry(no)) << no;
    }
}

TEST(ParseZipLocalHeader, NeedsTheWholeHeaderAndName) {
    const std::string zip = make_zip({{"a.txt", "abc", false}});
    ZipLocalEntry e = parse_zip_local_header(zip, 0);
    EXPECT_TRUE(e.valid);
    EXPECT_EQ(e.name, "a.txt");
    EXPECT_EQ(e.method, 0);
    EXPECT_EQ(e.comp_size, 3u);
    EXPECT_EQ(e.uncomp_size, 3u);
    EXPECT_FALSE(parse_zip_local_header(zip.substr(0, 34), 0).valid);  // name cut short
    EXPECT_EQ(parse_zip_local_header(zip.substr(0, 34), 0).uncomp_size, 3u);
    EXPECT_FALSE(parse_zip_local_header(zip.substr(0, 29), 0).valid);
    EXPECT_FALSE(parse_zip_local_header(zip, 1).valid);
    EXPECT_FALSE(parse_zip_local_header(zip, zip.size() + 5).valid);
}

const char kDocumentXml[] =
    "<w:document><w:body><w:p><w:pPr/><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>World &amp; more "
    "&#x41; "
    "&notanentity</w:t></w:r></w:p></w:body></w:document>";

std::vector<ZipEntry> office_entries() {
    return {
        {"[Content_Types].xml", "<Types><Default Extension=\"xml\"/></Types>"},
        {"word/document.xml", kDocumentXml},
        {"word/media/image1.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0')},
        {"NOTES.XML", "<a>x</a>"},
    };
}

// Part names are compared in any case: NOTES.XML is markup to strip.
TEST(ZipText, GivesOneBlockPerTextEntryInArchiveOrder) {
    EXPECT_EQ(extract_zip_text_from_buffer(make_zip(office_entries()), 52428800),
              "--- word/document.xml ---\nHello\nWorld & more A &notanentity\n--- NOTES.XML ---\nx\n");
}

TEST(ZipText, SkipsWhatItCannotOrMustNotRead) {
    std::string utf16 = "h\0e\0l\0l\0o\0 \0w\0o\0r\0l\0d\0";
    utf16.assign("h\0e\0l\0l\0o\0 \0w\0o\0r\0l\0d\0", 22);
    std::string five_nuls = std::string("abc\0\0\0\0\0def", 11);
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        std::string text;
    } cases[] = {
        {"stored entry with sizes 0",
         {{"empty.txt", "", false}, {"b.txt", "B", false}},
         "--- b.txt ---\nB\n"},
        {"UTF-16 text", {{"u.txt", utf16, false}, {"b.txt", "B"}}, "--- b.txt ---\nB\n"},
        {"five NULs are still text", {{"n.txt", five_nuls, false}}, "--- n.txt ---\n" + five_nuls + "\n"},
        {"tags only", {{"styles.xml", "<a><b/></a>"}, {"b.txt", "B"}}, "--- b.txt ---\nB\n"},
        {"not a text name", {{"x.bin", "bytes"}, {"b.txt", "B"}}, "--- b.txt ---\nB\n"},
        // A stored entry's data is the span it steps over; when the uncompressed size
        // disagrees, the smaller of the two is taken, never the bytes after the entry.
        {"stored entry declaring more than its data",
         {{"a.txt", "AB", false, false, 8}},
         "--- a.txt ---\nAB\n"},
        {"stored entry declaring less than its data",
         {{"a.txt", "AB", false, false, 1}, {"b.txt", "B", false}},
         "--- a.txt ---\nA\n--- b.txt ---\nB\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extract_zip_text_from_buffer(make_zip(c.entries), 1 << 20), c.text) << c.name;

    // Another compression method (here 12) is skipped.
    std::string zip = make_zip({{"a.txt", "A", false}, {"b.txt", "B", false}});
    zip[8] = 12;
    EXPECT_EQ(extract_zip_text_from_buffer(zip, 1 << 20), "--- b.txt ---\nB\n");
    // A bad deflate stream drops its entry only.
    zip = make_zip({{"a.txt", std::string(50, 'a')}, {"b.txt", "B", false}});
    zip[30 + 5] = '\xff';
    EXPECT_EQ(extract_zip_text_from_buffer(zip, 1 << 20), "--- b.txt ---\nB\n");
    // Not a ZIP, or too short to be one.
    EXPECT_EQ(extract_zip_text_from_buffer("PK", 100), "");
    EXPECT_EQ(extract_zip_text_from_buffer("XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", 100), "");
}

TEST(ZipText, AnEntryPassingTheEndOfTheReadBytesEndsTheWalk) {
    const std::string zip =
        make_zip({{"a.txt", "first entry"}, {"b.txt", std::string(5000, 'b')}, {"c.txt", "C"}});
    // A limit that cuts the second entry reads only that many bytes of the file.
    testing::TempDir dir;
    const std::string path = dir.write("cut.docx", zip);
    const size_t cut = zip.find("b.txt") + 10;
    EXPECT_EQ(extract_zip_text(path, cut), "--- a.txt ---\nfirst entry\n");
}

TEST(ZipText, StopsAddingEntriesOnceTheOutputPassesTheLimit) {
    const std::string big(300, 'x');
    const std::string zip = make_zip({{"a.txt", big, false}, {"b.txt", big, false}, {"c.txt", big, false}});
    // The first entry gives the limit of its text, and its block passes 200 bytes with its
    // name: the output may pass the limit by one entry's name and line feed.
    EXPECT_EQ(extract_zip_text_from_buffer(zip, 200), "--- a.txt ---\n" + big.substr(0, 200) + "\n");
    EXPECT_EQ(extract_zip_text_from_buffer(zip, 320).size(), 2 * (14 + 301u));
}

// A buffer may be far longer than the limit (a file is read only up to it): each entry,
// stored or compressed, text or markup, still gives at most the limit of its text, and
// the walk ends after it.
TEST(ZipText, EachEntryOfABufferLongerThanTheLimitGivesAtMostTheLimit) {
    const size_t limit = 4096;
    std::string words, xml = "<w:document><w:body>";
    for (int i = 0; words.size() < 1000000; ++i) {
        const std::string word = "word" + std::to_string(i) + " ";
        words += word;
        xml += "<w:p><w:r><w:t>" + word + "</w:t></w:r></w:p>";
    }
    xml += "</w:body></w:document>";
    const std::string xml_text = strip_xml_tags(xml);
    ASSERT_GT(xml_text.size(), 100 * limit);
    struct Case {
        const char* name;
        ZipEntry entry;
        std::string text;
    } cases[] = {
        {"stored text", {"a.txt", words, false}, words.substr(0, limit)},
        {"stored markup", {"word/document.xml", xml, false}, xml_text.substr(0, limit)},
        {"compressed text", {"a.txt", words, true}, words.substr(0, limit)},
        {"compressed markup", {"word/document.xml", xml, true}, xml_text.substr(0, limit)},
    };
    for (const Case& c : cases) {
        const std::string zip = make_zip({c.entry, {"c.txt", "C", false}});
        EXPECT_EQ(extract_zip_text_from_buffer(zip, limit), "--- " + c.entry.name + " ---\n" + c.text + "\n")
            << c.name;
    }
}

TEST(ZipText, AZipBombEntryKeepsAtMostTheLimit) {
    // One small entry that declares 4 GiB and expands to 64 MiB of spaces.
    const testing::Bytes spaces(64u << 20, ' ');
    std::string comp = testing::to_string(testing::zlib_deflate(spaces, 9));
    std::string zip;
    testing::put32(zip, 0x04034b50);
    testing::put16(zip, 20);
    testing::put16(zip, 0);
    testing::put16(zip, 8);
    testing::put32(zip, 0);
    testing::put32(zip, 0);
    testing::put32(zip, static_cast<uint32_t>(comp.size()));
    testing::put32(zip, 0xFFFFFFFFu);
    testing::put16(zip, 9);
    testing::put16(zip, 0);
    zip += "bomb.json" + comp;
    const std::string text = extract_zip_text_from_buffer(zip, 1 << 20);
    EXPECT_EQ(text, "--- bomb.json ---\n" + std::string(1 << 20, ' ') + "\n");
}

// A local file header and name, with no data after it.
std::string local_header(uint16_t method, uint32_t comp, uint32_t uncomp, const std::string& name) {
    std::string h;
    testing::put32(h, 0x04034b50);
    testing::put16(h, 20);
    testing::put16(h, 0);
    testing::put16(h, method);
    testing::put32(h, 0);
    testing::put32(h, 0);
    testing::put32(h, comp);
    testing::put32(h, uncomp);
    testing::put16(h, static_cast<uint32_t>(name.size()));
    testing::put16(h, 0);
    return h + name;
}

// `prefix`, then headers without data up to about `bytes`, each declaring that the rest
// of the file is its uncompressed data.
std::string header_run(const std::string& prefix, uint16_t method, const std::string& name, size_t bytes) {
    const size_t header = local_header(0, 0, 0, name).size();
    const size_t count = bytes / header;
    const size_t end = prefix.size() + count * header;
    std::string zip = prefix;
    for (size_t i = 0; i < count; ++i)
        zip += local_header(method, 0, static_cast<uint32_t>(end - zip.size() - header), name);
    return zip;
}

// A deflate entry expanding to `bytes` copies of `unit`.
std::string deflated_entry(const std::string& name, const std::string& unit, size_t bytes) {
    std::string plain;
    while (plain.size() < bytes) plain += unit;
    plain.resize(bytes);
    const std::string comp = testing::to_string(testing::zlib_deflate(testing::to_bytes(plain), 9));
    return local_header(8, static_cast<uint32_t>(comp.size()), static_cast<uint32_t>(bytes), name) + comp;
}

// What a walk may pay for the parts of `zip`: eight times the limit, or sixteen bytes per
// byte of the archive when that is more.
size_t work_budget(const std::string& zip, size_t limit) {
    return std::max(8 * limit, 16 * zip.size());
}

// `entry` repeated up to about `bytes` bytes, at least once.
std::string repeated(const std::string& entry, size_t bytes) {
    std::string zip = entry;
    while (zip.size() + entry.size() <= bytes) zip += entry;
    return zip;
}

// Archives whose headers or markup ask for far more work than their size. The walk's work
// (the bytes its parts yield) stays within its budget, and for the header runs it is
// nothing at all, however long the run.
TEST(ZipText, WorkStaysBoundedOnCraftedArchives) {
    const std::string hello = make_zip({{"word/document.xml", "<w:p>Hello</w:p>", false}});
    const std::string hello_entry = hello.substr(0, hello.find("PK\x01\x02"));
    const std::string hello_text = "--- word/document.xml ---\nHello\n";
    const size_t hello_work = 16;  // its 16 bytes taken (and stripped)
    const size_t limit = 1 << 20;
    // Parts of "x" and then "<w" repeated (one tag that never ends), of a byte of text
    // and tags that each hold a '<' and a 'w' ("x<w<w<w<w<w<w<w>"), and of "<a/>".
    std::string x_then_tag = "x";
    while (x_then_tag.size() < 4 * limit) x_then_tag += "<w";
    const std::string tag_run = deflated_entry("a.xml", x_then_tag, 4 * limit);
    const std::string tags = deflated_entry("a.xml", "x<w<w<w<w<w<w<w>", 4 * limit);
    const std::string small_tags = deflated_entry("a.xml", "x<w<w<w<w<w<w<w>", limit / 4);
    const std::string nul_bomb = deflated_entry("a.xml", std::string(1, '\0'), 4 * limit);
    const std::string markup_bomb = deflated_entry("a.xml", "<a/>", 4 * limit);
    const std::string text_part = deflated_entry("t.txt", "y", limit - 100);
    // Enough small parts that the archive's own size, not the limit, sets the budget.
    const std::string small_markup = repeated(deflated_entry("a.xml", "<a/>", limit / 4), limit);
    ASSERT_GT(work_budget(small_markup, limit), 8 * limit);
    // Twenty parts of tags beside a part that is not text, in an archive large enough to
    // raise the budget.
    std::string padded = repeated(tags, 20 * tags.size());
    const size_t pad = limit - padded.size() - 37;
    padded += local_header(0, static_cast<uint32_t>(pad), static_cast<uint32_t>(pad), "pad.bin") +
              std::string(pad, 'p');
    ASSERT_EQ(work_budget(padded, limit), 16 * limit);
    struct Case {
        const char* name;
        std::string zip;
        size_t work_at_most;
    } cases[] = {
        // Had a stored part's uncompressed size been trusted, each header would copy (and
        // strip) the whole rest of the file while stepping 35 bytes on: work growing with
        // the square of the run's size.
        {"stored headers named a.xml", header_run(hello_entry, 0, "a.xml", 64 << 10), hello_work},
        {"stored headers named a.txt", header_run(hello_entry, 0, "a.txt", 128 << 10), hello_work},
        // A stream that fails at once costs nothing, however much it declares.
        {"deflate headers without data", header_run(hello_entry, 8, "a.xml", 64 << 10), hello_work},
        {"parts expanding to NULs", repeated(nul_bomb, 20 * nul_bomb.size()), 0},
        {"parts expanding to markup only", repeated(markup_bomb, 20 * markup_bomb.size()), 0},
        {"many small parts expanding to markup only", small_markup, 0},
        {"parts of x, then <w repeated", repeated(tag_run, 20 * tag_run.size()), 0},
        {"parts of x<w<w<w<w<w<w<w>", repeated(tags, 20 * tags.size()), 0},
        {"many small parts of x<w<w<w<w<w<w<w>", repeated(small_tags, 600 * small_tags.size()), 0},
        {"a text part, then parts of x<w<w<w<w<w<w<w>", text_part + repeated(tags, 20 * tags.size()), 0},
        {"a text part, then parts of x, then <w repeated", text_part + repeated(tag_run, 20 * tag_run.size()),
         0},
        {"twenty parts of x<w<w<w<w<w<w<w> beside a stored part", padded, 0},
    };
    for (const auto& c : cases) {
        size_t work = 0;
        const std::string out = extract_zip_text_from_buffer(c.zip, limit, &work);
        if (c.work_at_most != 0) {
            EXPECT_EQ(out, hello_text) << c.name;
            EXPECT_LE(work, c.work_at_most) << c.name;
        } else {
            EXPECT_LE(work, work_budget(c.zip, limit)) << c.name;
            EXPECT_LE(out.size(), 2 * limit) << c.name;
        }
    }
    // The small parts are paid for until the budget that the archive's size sets is
    // spent, beyond eight times the limit.
    size_t work = 0;
    extract_zip_text_from_buffer(small_markup, limit, &work);
    EXPECT_EQ(work, work_budget(small_markup, limit));
}

// What decoding the data of a part made by deflated_entry costs besides the bytes it
// produces: its blocks.
size_t block_units(const std::string& entry) {
    const size_t start = 30 + (uint8_t(entry[26]) | uint8_t(entry[27]) << 8);
    WorkBudget budget(SIZE_MAX);
    size_t produced = 0;
    struct Count final : InflateSink {
        size_t& bytes;
        explicit Count(size_t& counted) : bytes(counted) {}
        bool write(const uint8_t*, size_t size) override {
            bytes += size;
            return true;
        }
    } count(produced);
    const auto* data = reinterpret_cast<const uint8_t*>(entry.data()) + start;
    EXPECT_EQ(inflate_stream(data, entry.size() - start, SIZE_MAX, count, &budget), 0);
    return budget.spent() - produced;
}

// A part whose data is `stream`, declaring `uncomp` bytes.
std::string stream_entry(const std::string& name, const testing::Bytes& stream, size_t uncomp) {
    return local_header(8, static_cast<uint32_t>(stream.size()), static_cast<uint32_t>(uncomp), name) +
           testing::to_string(stream);
}

// A part pays for every unit of its decode: each byte it produces, also past its declared
// size, and each block and the code lengths it declares, however little the block holds.
// The streams are made by hand, so that their blocks are known.
TEST(ZipText, APartPaysEveryByteAndEveryBlockItDecodes) {
    const size_t cost = kInflateBlockCost;
    const size_t one_bit_block = testing::kOneBitBlockUnits;
    const size_t limit = 1 << 20;
    struct Case {
        const char* name;
        testing::Bytes stream;
        size_t declared;
        std::string text;
        size_t units;
    } cases[] = {
        {"1000 empty blocks, then text", testing::empty_blocks_then(1000, "Hello"), 5, "Hello",
         1000 * one_bit_block + cost + 5},
        {"2000 empty blocks, then text", testing::empty_blocks_then(2000, "Hello"), 5, "Hello",
         2000 * one_bit_block + cost + 5},
        {"bytes past the declared size", testing::one_bit_literals('x', 100000), 10, std::string(10, 'x'),
         100000 + one_bit_block},
        {"64 KiB and 3 bytes", testing::fixed_run("", 'x', 65539), 65539, std::string(65539, 'x'),
         65539 + cost},
    };
    for (const Case& c : cases) {
        const std::string zip =
            stream_entry("a.txt", c.stream, c.declared) + local_header(0, 1, 1, "c.txt") + "C";
        size_t work = 0;
        EXPECT_EQ(extract_zip_text_from_buffer(zip, limit, &work),
                  "--- a.txt ---\n" + c.text + "\n--- c.txt ---\nC\n")
            << c.name;
        EXPECT_EQ(work, c.units + 1) << c.name;
    }

    // However many empty blocks a part holds, they are paid until the budget is spent,
    // and the walk ends there.
    const std::string flood = stream_entry("a.txt", testing::empty_blocks_then(100000, "Hello"), 5) +
                              local_header(0, 1, 1, "c.txt") + "C";
    size_t work = 0;
    EXPECT_EQ(extract_zip_text_from_buffer(flood, 1 << 16, &work), "");
    EXPECT_EQ(work, work_budget(flood, 1 << 16));
}

// Parts of 64 KiB and 3 bytes of markup, one block each, each followed by a small text
// part: every part pays its bytes and its block, so the walk reads as many of them as the
// budget pays for, and the one the budget cuts ends it.
TEST(ZipText, PartsJustOver64KiBPayWhatTheyCost) {
    const size_t limit = 1 << 20;
    const std::string part = stream_entry("a.xml", testing::fixed_run("<", 'a', 65539), 65539);
    std::string zip, expected;
    size_t paid = 0;
    for (int k = 0; k < 200; ++k) {
        const std::string number = std::to_string(k);
        zip += part +
               local_header(0, static_cast<uint32_t>(number.size()), static_cast<uint32_t>(number.size()),
                            "n.txt") +
               number;
        paid += 65539 + kInflateBlockCost;
        if (paid <= 8 * limit) {
            paid += number.size();
            expected += "--- n.txt ---\n" + number + "\n";
        }
    }
    ASSERT_GT(paid, 8 * limit);
    ASSERT_EQ(work_budget(zip, limit), 8 * limit);
    size_t work = 0;
    EXPECT_EQ(extract_zip_text_from_buffer(zip, limit, &work), expected);
    EXPECT_EQ(work, 8 * limit);
}

// A part is stripped as it arrives, in pieces: a stored part in pieces of 64 KiB, a
// compressed one as the decoder hands its bytes on (after 64 KiB, then every 32 KiB).
// Tags, names, prefixes and entities cut by the end of a piece give the same text as
// whole, in the table of every format.
TEST(ZipText, TheTextIsTheSameWhereverAPieceOfAPartEnds) {
    const std::string any =
        "<w:tab/>a<text:line-break/>b&amp;c&#54620;d&abcdefghi;e<w:pPr>f&&&&&&&&&&;g<!-- <w:p> -->h&lt;"
        "<text:soft-page-break/>i<text:s/>j</w:p>k<row r=\"1\">&#x1F600;l&";
    const std::string prefixes =
        "a</w:txbxContent>b<averyveryverylongprefix:p>c<x:c r=\"A1\">d</text:note>e<office:annotation>f"
        "<aprefixlongerthananyname:txbxContent>g<:p>h</:p>i<p:>j</>k<?p?>l<!p>m<averyveryverylongnamenot:x>n";
    const struct {
        const char* name;
        std::string tokens;
    } cases[] = {
        {"a.xml", any},
        {"word/document.xml", prefixes + "<w:instrText>o</w:instrText>p</w:p>"},
        {"xl/worksheets/sheet1.xml",
         prefixes +
             "<f>o</f>p</x:rPh><oddHeader>&amp;Lq&amp;Cr&amp;&amp;&amp;\"A,B\"s&amp;K01+033t</oddHeader>u"},
        {"ppt/charts/chart1.xml", prefixes + "<c:v>o</c:v>p<c:f>"},
        {"content.xml", prefixes +
                            "</draw:frame>o<dc:date>p</dc:date>q<text:date>r<averyverylongprefix:date>s"
                            "<svg:desc>t<x:svg:desc>u<dc:creator>v"},
        {"Contents/section0.xml", prefixes + "<hp:t>o<hp:lineBreak/>p<hp:nbSpace/>q</hp:t>"},
        {"docProps/core.xml", prefixes + "<dc:title>o</dc:title>p"},
    };
    const size_t piece_end = 64 << 10;  // the first piece's end, stored or compressed
    for (const auto& c : cases) {
        for (const bool deflate : {false, true}) {
            for (size_t k = 1; k <= c.tokens.size(); ++k) {
                const std::string markup = std::string(piece_end - k, 'f') + c.tokens + c.tokens;
                EXPECT_EQ(extract_zip_text_from_buffer(make_zip({{c.name, markup, deflate}}), 1 << 20),
                          "--- " + std::string(c.name) + " ---\n" +
                              strip_xml_tags(markup, markup_format_of_part(c.name)) + "\n")
                    << c.name << " " << deflate << " " << k;
            }
        }
    }
}

// Markup holding one byte of text in `bytes` (at least 4).
std::string sparse_text_unit(size_t bytes) {
    return "<" + std::string(bytes - 3, 'b') + ">x";
}

// A part that would pass what is left of the budget is decoded up to it, gives the text
// of what was decoded, and ends the walk. A part dropped as not text on the way pays for
// what it cost and earns nothing.
TEST(ZipText, APartCutByTheBudgetEndsTheWalk) {
    const size_t limit = 1 << 20;
    const std::string markup = deflated_entry("a.xml", "<a/>", limit);  // costs the limit, gives nothing
    std::string binary_plain = std::string(600, '\0') + "<w:p>words</w:p>";
    while (binary_plain.size() < 40000) binary_plain += "<w:p>words</w:p>";
    const std::string binary = deflated_entry("n.xml", binary_plain, binary_plain.size());
    const std::string sparse = sparse_text_unit(64);
    const std::string last = deflated_entry("b.xml", sparse, 2 * limit);
    // Each of these parts is one block: an encoder ends a block after some 16,000 symbols,
    // and each holds fewer. So b.xml's decode has what the parts before it left, less its
    // own block.
    const size_t markup_block = block_units(markup), binary_block = block_units(binary);
    const size_t last_block = block_units(last);
    struct Case {
        const char* name;
        std::string zip;
        size_t left;  // what the budget leaves for b.xml's bytes
    } cases[] = {
        {"after markup", repeated(markup, 7 * markup.size()), limit - 7 * markup_block - last_block},
        {"after markup and a binary part", repeated(markup, 7 * markup.size()) + binary,
         limit - binary_plain.size() - 7 * markup_block - binary_block - last_block},
    };
    for (const Case& c : cases) {
        const std::string zip = c.zip + last + local_header(0, 1, 1, "c.txt") + "C";
        ASSERT_EQ(work_budget(zip, limit), 8 * limit) << c.name;
        size_t work = 0;
        const std::string text = extract_zip_text_from_buffer(zip, limit, &work);
        std::string plain;
        while (plain.size() < c.left) plain += sparse;
        plain.resize(c.left);
        EXPECT_EQ(text, "--- b.xml ---\n" + strip_xml_tags(plain) + "\n") << c.name;
        EXPECT_EQ(work, work_budget(zip, limit)) << c.name;
    }
}

// Text earns no work: parts of markup holding a little text are read until the budget is
// spent or the text passes the limit, whichever comes first, and the walk ends long
// before the archive does.
TEST(ZipText, TheWalkEndsWhenTheBudgetIsSpentOrTheTextPassesTheLimit) {
    const size_t limit = 1 << 20;
    struct Case {
        const char* name;
        std::string entry;
        size_t count;
        bool output_passes_limit;
    } cases[] = {
        {"large parts, one byte of text in 4", deflated_entry("a.xml", sparse_text_unit(4), 4 * limit), 40,
         true},
        {"large parts, one byte of text in 15", deflated_entry("a.xml", sparse_text_unit(15), 4 * limit), 40,
         false},
        {"small parts, one byte of text in 4", deflated_entry("a.xml", sparse_text_unit(4), limit / 4), 600,
         true},
        {"small parts, one byte of text in 15", deflated_entry("a.xml", sparse_text_unit(15), limit / 4), 600,
         false},
    };
    const std::string head = "--- a.xml ---\n";
    for (const Case& c : cases) {
        const std::string zip = repeated(c.entry, c.count * c.entry.size());
        size_t work = 0;
        const std::string out = extract_zip_text_from_buffer(zip, limit, &work);
        size_t blocks = 0;
        for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) ++blocks;
        EXPECT_EQ(out.size() > limit, c.output_passes_limit) << c.name << ": " << out.size();
        if (!c.output_passes_limit) {
            EXPECT_EQ(work, work_budget(zip, limit)) << c.name;
        }
        EXPECT_LE(work, work_budget(zip, limit)) << c.name;
        EXPECT_LT(blocks, c.count) << c.name;
    }
}

// A workbook laid out as an office suite writes it: a sheet of parameters, sheets of one
// formula copied down every row, whose markup compresses better than 32:1 and passes
// twice the limit in all, then the shared strings. The parts decode to less than the
// budget, so every sheet and the last shared string are in the text, and each byte the
// parts yield is paid once.
TEST(ZipText, SheetsOfOneFormulaCopiedDownKeepTheSharedStringsAfterThem) {
    const size_t limit = 1 << 20;
    std::vector<ZipEntry> entries;
    std::string expected;
    size_t markup = 0;
    auto add = [&](const std::string& name, const std::string& xml) {
        entries.push_back({name, xml, true, true});
        expected += "--- " + name + " ---\n" + strip_xml_tags(xml, markup_format_of_part(name)) + "\n";
        markup += xml.size();
    };
    add("xl/worksheets/sheet1.xml",
        "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>1.5</v></c></row>"
        "</sheetData></worksheet>");
    for (int k = 2; k <= 6; ++k) {
        std::string sheet = "<worksheet><sheetData>";
        for (int r = 1; sheet.size() < 3 * limit / 4; ++r) {
            const std::string n = std::to_string(r);
            sheet += "<row r=\"" + n +
                     "\" customFormat=\"false\" ht=\"12.8\" hidden=\"false\" customHeight=\"false\" "
                     "outlineLevel=\"0\" collapsed=\"false\"><c r=\"A" +
                     n +
                     "\" s=\"0\" t=\"n\"><f "
                     "aca=\"false\">ROUND(Params!$B$1*(1+Params!$B$2),2)&amp;&quot;원&quot;</f>"
                     "<v>1.55</v></c></row>";
        }
        add("xl/worksheets/sheet" + std::to_string(k) + ".xml", sheet + "</sheetData></worksheet>");
    }
    std::string shared = "<sst>";
    for (int i = 0; i < 2000; ++i) shared += "<si><t>문자열 " + std::to_string(i) + "</t></si>";
    add("xl/sharedStrings.xml", shared + "<si><t>마지막 last string</t></si></sst>");
    const std::string zip = make_zip(entries);
    ASSERT_GT(markup, std::max(2 * limit, 32 * zip.size())) << "markup compressing better than 32:1";
    ASSERT_LE(markup, work_budget(zip, limit));
    size_t work = 0;
    const std::string text = extract_zip_text_from_buffer(zip, limit, &work);
    ASSERT_LT(text.size(), limit);
    EXPECT_EQ(text, expected);
    EXPECT_NE(text.find("마지막 last string\n"), std::string::npos);
    // Each byte is paid once; the rest is blocks, of which an encoder writes one per some
    // 16,000 symbols, each costing at most what one declaring the largest tables costs.
    ASSERT_GE(work, markup);
    EXPECT_LT(work - markup, markup / 16000 * testing::kLargestBlockUnits);
}

// A spreadsheet as office suites write it: every sheet's markup first, then the shared
// strings that hold the cells' words. The sheets' markup, far more than the limit in all,
// never costs the shared strings their place in the text.
TEST(ZipText, ASpreadsheetKeepsItsSharedStringsAfterAllOfItsSheets) {
    std::string sheet;
    for (int i = 0; i < 200000; ++i) sheet += "<row><c><v>1</v></c></row>";
    const std::string comp = testing::to_string(testing::zlib_deflate(testing::to_bytes(sheet), 6));
    std::string ones = "1";  // a line per row
    for (int i = 1; i < 200000; ++i) ones += "\n1";
    std::string zip, expected;
    for (int k = 1; k <= 12; ++k) {
        const std::string name = "xl/worksheets/sheet" + std::to_string(k) + ".xml";
        zip +=
            local_header(8, static_cast<uint32_t>(comp.size()), static_cast<uint32_t>(sheet.size()), name) +
            comp;
        expected += "--- " + name + " ---\n" + ones + "\n";
    }
    const std::string shared = "<sst><si><t>공유 문자열 shared string</t></si></sst>";
    zip += deflated_entry("xl/sharedStrings.xml", shared, shared.size());
    expected += "--- xl/sharedStrings.xml ---\n공유 문자열 shared string\n";
    // 62 MB of sheet markup from an archive of about 150 KB, at the limit the indexer uses.
    ASSERT_GT(12 * sheet.size(), size_t(52428800));
    EXPECT_EQ(extract_zip_text_from_buffer(zip, 52428800), expected);
}

// Sheets whose markup holds varied numbers, compressed about as well as a real workbook's:
// their markup passes twice the limit, and the budget grows with the archive to cover them.
TEST(ZipText, AWorkbookBeyondTwiceTheLimitKeepsAllOfItsText) {
    const size_t limit = 1 << 20;
    uint32_t seed = 36;
    std::vector<ZipEntry> entries;
    std::string expected;
    for (int k = 1; k <= 4; ++k) {
        std::string sheet = "<worksheet><sheetData>", text;
        for (int r = 1; sheet.size() < 3 * limit / 4; ++r) {
            sheet += "<row r=\"" + std::to_string(r) + "\">";
            for (const char* col : {"A", "B", "C", "D"}) {
                seed = seed * 1103515245u + 12345u;
                const std::string v = std::to_string(seed >> 12);
                sheet += "<c r=\"" + std::string(col) + std::to_string(r) + "\" s=\"1\" t=\"n\"><v>" + v +
                         "</v></c>";
                // A line per row, a tab between its cells.
                text += (*col == 'A' ? (r == 1 ? "" : "\n") : "\t") + v;
            }
            sheet += "</row>";
        }
        sheet += "</sheetData></worksheet>";
        const std::string name = "xl/worksheets/sheet" + std::to_string(k) + ".xml";
        entries.push_back({name, sheet, true, true});
        expected += "--- " + name + " ---\n" + text + "\n";
    }
    entries.push_back({"xl/sharedStrings.xml", "<sst><si><t>last words</t></si></sst>", true, true});
    expected += "--- xl/sharedStrings.xml ---\nlast words\n";
    const std::string zip = make_zip(entries);
    size_t work = 0;
    EXPECT_EQ(extract_zip_text_from_buffer(zip, limit, &work), expected);
    EXPECT_GT(work, 2 * limit);
}

// A document whose main part decodes to more than the limit, followed by a small part:
// the main part is decoded until its text, not its markup, reaches the limit, so it keeps
// all of its text, and the small part keeps its own. When the text itself passes the
// limit, the part gives the limit of it and ends the walk.
TEST(ZipText, AMainPartWhoseMarkupPassesTheLimitKeepsAllOfItsText) {
    const size_t limit = 1 << 20;
    std::string body = "<w:document><w:body>";
    for (int p = 0; body.size() < limit + limit / 4; ++p) {
        body += "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:t>Paragraph " + std::to_string(p) +
                " 본문</w:t></w:r></w:p>";
    }
    body += "<w:p><w:r><w:t>The last paragraph</w:t></w:r></w:p></w:body></w:document>";
    const std::string notes =
        "<w:footnotes><w:footnote><w:p><w:r><w:t>각주 footnote</w:t></w:r></w:p>"
        "</w:footnote></w:footnotes>";
    const std::string text = strip_xml_tags(body);
    ASSERT_LT(text.size(), limit / 2);
    for (const bool descriptor : {false, true}) {
        const std::string zip = make_zip(
            {{"word/document.xml", body, true, descriptor}, {"word/footnotes.xml", notes, true, descriptor}});
        EXPECT_EQ(extract_zip_text_from_buffer(zip, limit),
                  "--- word/document.xml ---\n" + text + "\n--- word/footnotes.xml ---\n각주 footnote\n")
            << descriptor;
        const size_t small_limit = text.size() / 2;
        EXPECT_EQ(extract_zip_text_from_buffer(zip, small_limit),
                  "--- word/document.xml ---\n" + text.substr(0, small_limit) + "\n")
            << descriptor;
    }
}

TEST(ZipText, ALargeEntryThatIsNotTextCostsItsHeadNotTheLimit) {
    // The head that decides is the stripped one: NULs inside a tag do not count, and the
    // text after a long tag is kept.
    const size_t limit = 4 << 20;
    const std::string long_tag = "<x " + std::string(100 << 10, '\0') + ">Kept text";
    const std::string zip = deflated_entry("a.xml", std::string(1, '\0'), 2 * limit) +
                            deflated_entry("b.txt", std::string(1, '\0'), 2 * limit) +
                            deflated_entry("t.xml", long_tag, long_tag.size()) +
                            local_header(0, 1, 1, "c.txt") + "C";
    size_t work = 0;
    EXPECT_EQ(extract_zip_text_from_buffer(zip, limit, &work),
              "--- t.xml ---\nKept text\n--- c.txt ---\nC\n");
    EXPECT_LT(work, limit / 4);  // each of the first two would have cost the limit, or twice it
}

const std::string kABC = "--- a.txt ---\nA\n--- d.txt ---\nD\n--- c.txt ---\nC\n";

TEST(ZipText, EntriesWithADataDescriptorTakeTheirSizesFromTheCentralDirectory) {
    const std::string words(3000, 'w');
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        std::string text;
    } cases[] = {
        {"every entry, deflated",
         {{"a.txt", "A", true, true}, {"d.txt", "D", true, true}, {"c.txt", "C", true, true}},
         kABC},
        {"every entry, stored",
         {{"a.txt", "A", false, true}, {"d.txt", "D", false, true}, {"c.txt", "C", false, true}},
         kABC},
        {"descriptors without their signature",
         {{"a.txt", "A", true, true, -1, false},
          {"d.txt", "D", false, true, -1, false},
          {"c.txt", "C", true, true, -1, false}},
         kABC},
        {"mixed with entries that carry their sizes",
         {{"a.txt", "A"}, {"d.txt", "D", true, true}, {"c.txt", "C", false}},
         kABC},
        {"a descriptor entry that gives its sizes locally as well",
         {{"a.txt", "A", true, true, -1, true, true}, {"d.txt", "D", true, true}, {"c.txt", "C"}},
         kABC},
        {"skipped entries are stepped over too",
         {{"word/media/x.png", words, true, true},
          {"empty.txt", "", false, true},
          {"w.txt", words, true, true}},
         "--- w.txt ---\n" + words + "\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extract_zip_text_from_buffer(make_zip(c.entries), 1 << 20), c.text) << c.name;
}

TEST(ZipText, ADamagedOrHostileCentralDirectoryEndsTheWalkWithTheTextSoFar) {
    ZipLayout at;
    const std::string good = make_zip({{"a.txt", "A"}, {"d.txt", "D", true, true}, {"c.txt", "C"}}, &at);
    ASSERT_EQ(extract_zip_text_from_buffer(good, 1 << 20), kABC);
    auto set32 = [](std::string& zip, size_t pos, uint32_t v) {
        std::string bytes;
        testing::put32(bytes, v);
        zip.replace(pos, 4, bytes);
    };
    auto set16 = [](std::string& zip, size_t pos, uint32_t v) {
        std::string bytes;
        testing::put16(bytes, v);
        zip.replace(pos, 2, bytes);
    };
    const size_t size = good.size();
    const size_t d_record = at.central[1];
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
    } cases[] = {
        {"no end record (read cut before the directory)", [&](std::string& z) { z.resize(at.central[0]); }},
        {"end record cut short", [&](std::string& z) { z.resize(size - 1); }},
        {"directory offset past the end record",
         [&](std::string& z) { set32(z, at.end_record + 16, 0xFFFFFF00u); }},
        {"directory size past the end record",
         [&](std::string& z) { set32(z, at.end_record + 12, 0x7FFFFFFFu); }},
        {"record count 0", [&](std::string& z) { set16(z, at.end_record + 10, 0); }},
        {"record count 1", [&](std::string& z) { set16(z, at.end_record + 10, 1); }},
        {"record name running past the directory",
         [&](std::string& z) { set16(z, at.central[0] + 28, 0xFFFF); }},
        {"record without its signature", [&](std::string& z) { z[at.central[0] + 2] = 9; }},
        {"record pointing at another header", [&](std::string& z) { set32(z, d_record + 42, 0); }},
        {"every record pointing at the first header",
         [&](std::string& z) {
             for (size_t r : at.central) set32(z, r + 42, 0);
         }},
        {"record pointing past the file", [&](std::string& z) { set32(z, d_record + 42, 0xFFFFFFF0u); }},
        {"record naming another entry", [&](std::string& z) { z[d_record + 46] = 'x'; }},
        {"compressed size past the end of the file",
         [&](std::string& z) { set32(z, d_record + 20, 0xFFFFFFFFu); }},
        {"compressed size short of the data", [&](std::string& z) { set32(z, d_record + 20, 1); }},
        {"sizes 0",
         [&](std::string& z) {
             set32(z, d_record + 20, 0);
             set32(z, d_record + 24, 0);
         }},
    };
    for (const auto& c : cases) {
        std::string zip = good;
        c.damage(zip);
        EXPECT_EQ(extract_zip_text_from_buffer(zip, 1 << 20), "--- a.txt ---\nA\n") << c.name;
    }

    // A bogus end record in the archive comment, after the real one, names no directory:
    // the search goes on to the real one.
    std::string commented = good;
    set16(commented, size - 2, 22);
    commented += "PK\x05\x06" + std::string(12, '\0') + "\xFF\xFF\xFF\xFF" + std::string(2, '\0');
    EXPECT_EQ(extract_zip_text_from_buffer(commented, 1 << 20), kABC);
}

TEST(ZipText, ADescriptorEntryDeclaringAHugeSizeKeepsAtMostTheLimit) {
    // 4 MiB of spaces whose central record declares 4 GiB.
    ZipLayout at;
    std::string zip =
        make_zip({{"bomb.json", std::string(4u << 20, ' '), true, true}, {"c.txt", "C", false, true}}, &at);
    zip.replace(at.central[0] + 24, 4, "\xFF\xFF\xFF\xFF");
    EXPECT_EQ(extract_zip_text_from_buffer(zip, 1 << 16),
              "--- bomb.json ---\n" + std::string(1 << 16, ' ') + "\n");
    EXPECT_EQ(extract_zip_text_from_buffer(zip, 8u << 20),
              "--- bomb.json ---\n" + std::string(4u << 20, ' ') + "\n--- c.txt ---\nC\n");
}

// Each document sits beside the text expected from it ("<name>.expected.txt"), which was
// made from the archive's central directory with zlib, independently of this walk (the
// last two: checked word by word against an independent reading of their parts).
TEST(ZipText, ReadsDocumentsMadeByRealProducers) {
    struct Case {
        const char* file;
        const char* format;
        std::vector<std::string> must_contain;  // the body text, Korean included
    } cases[] = {
        {"python-docx.docx",
         "docx",
         {"--- word/document.xml ---\n\nQuarterly notes\n\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 "
          "\xEB\xAC\xB8\xEC\x84\x9C"}},
        // openpyxl writes non-ASCII text as numeric character references, and strings
        // inline in their cells: a tab between cells, a line per row.
        {"openpyxl.xlsx",
         "xlsx",
         {"--- xl/worksheets/sheet1.xml ---\n\xEC\x9D\xB4\xEB\xA6\x84\tScore\n\xEA\xB9\x80\xEB\xAF\xBC"
          "\xEC\x88\x98\t91\nTom & Jerry\n"}},
        {"odfpy.odt",
         "odt",
         {"--- content.xml ---\n\n\xED\x9A\x8C\xEC\x9D\x98\xEB\xA1\x9D\nFirst paragraph in English.\n"}},
        {"libreoffice-rezipped.pptx",
         "pptx",
         {"\xEB\xB0\x9C\xED\x91\x9C \xEC\xA0\x9C\xEB\xAA\xA9\nSlide text in English\n"}},
        // Every entry written with a data descriptor and sizes 0 in its local header.
        {"libreoffice.docx",
         "docx",
         {"--- word/document.xml ---\n\n\xED\x9A\x8C\xEC\x9D\x98\xEB\xA1\x9D\nFirst paragraph in "
          "English.\n"}},
        // Body, comments, endnotes and footnotes with every letter, or every two-letter
        // word, in a span of its own: 30 to 200 bytes of markup per byte of text.
        {"libreoffice-styled-letters.docx", "docx", {"LASTPARAGRAPHq\n"}},
        {"libreoffice-styled-short-words.docx", "docx", {"--- word/document.xml ---\n"}},
        // Notes, comments, a frame and a tracked change, each a word apart from the text
        // around it; in the .docx the notes and comments are parts of their own, and the
        // frame a text box after its paragraph's text.
        {"libreoffice-notes.odt",
         "odt",
         {"alpha golf 1\nfootnote words sierra hotel india\n", "tango i\nendnote words uniform victor",
          "juliet Reviewer Kim 2024-03-01T10:00:00 \ncomment body kilo lima mike\n",
          "november\nboxword oscar\npapa xray\n", "Reviewer Lee 2024-03-02T11:00:00 \n",
          "--- styles.xml ---\n", "headerword quebec\n"}},
        {"libreoffice-notes.docx",
         "docx",
         {"alpha golf hotel india\ntango victor whiskey\njuliet lima mike\n",
          "papa xray\nboxword oscar\nboxword oscar\ninserted", "Reviewer Kim\n"}},
        // Formulas before their values, the header and footer after the last cell, and
        // a comment's text before where its box is anchored.
        {"libreoffice-formulas.xlsx",
         "xlsx",
         {"B1*2 14\tSUM(B1,A2) 21\t1\nsheetheader alpha\nsheetfooter bravo\n", "cellcomment delta\n"}},
        // A date field inside a sentence stays in it; a comment's author and date, an
        // image's title and description, and the titles of a table of contents, an index
        // and a bibliography after a paragraph are words apart.
        {"libreoffice-fields-and-titles.odt",
         "odt",
         {"Report 12/15/26, final and Authorname wrote here.\n", "after Reviewer Kim 2024-03-01T10:00:00 \n",
          "Imagebefore\nImagetitle Imagedescription \nImageafter\n",
          "Lastword\nContentsheading\nAfterword\nIndexheading\nBibliographyheading\n"}},
        // Header and footer codes give their sections apart and nothing else; validation
        // formulas come after the last cell, apart from it.
        // A hyphen no line breaks at and a soft hyphen inside words, and drawing shapes in
        // sentences (a custom shape, a callout, a rectangle, an ellipse), each a word apart.
        {"libreoffice-shapes-and-hyphens.odt",
         "odt",
         {"Shapebefore\nShapeword\nShapeafter\nCalloutbefore\nCalloutword\nCalloutafter\nRectbefore\n"
          "Rectword\nRectafter\nEllipsebefore\nEllipseword\nEllipseafter\n"}},
        {"libreoffice-shapes-and-hyphens.docx", "docx", {"A well-known hyphen and a softhyphen word.\n"}},
        {"libreoffice-sheet-codes.xlsx",
         "xlsx",
         {"0\t99\t1\t5 \"Yes,No\" 0 0 0 \nSheetheaderword\t\xEC\x8B\x9C\xED\x8A\xB8\xEB\xA8\xB8\xEB\xA6\xAC"
          "\xEA\xB8\x80 Page of \nFooterword \n"}},
    };
    for (const auto& c : cases) {
        const ExtractResult r = extract_text(testing::fixture(c.file), 52428800);
        EXPECT_EQ(r.format, c.format) << c.file;
        EXPECT_EQ(r.text, testing::fixture_bytes(std::string(c.file) + ".expected.txt")) << c.file;
        for (const std::string& text : c.must_contain) {
            EXPECT_NE(r.text.find(text), std::string::npos) << c.file << ": " << text;
        }
        EXPECT_EQ(r.ok, !r.text.empty()) << c.file;
    }
}

// Documents styled letter by letter decode to about 80 bytes per byte of their archive,
// almost all of it markup. Read at a limit far above their text but below their decoded
// size, they keep every part's text: the text that a walk without any budget gives.
// At half that limit each body decodes to more than the limit, and its text, far less,
// is still kept to its last paragraph.
TEST(ZipText, DocumentsStyledLetterByLetterKeepAllOfTheirText) {
    for (const size_t limit : {size_t(1) << 20, size_t(512) << 10}) {
        for (const char* file : {"libreoffice-styled-letters.docx", "libreoffice-styled-short-words.docx"}) {
            const std::string bytes = testing::fixture_bytes(file);
            size_t work = 0;
            const std::string text = extract_zip_text_from_buffer(bytes, limit, &work);
            EXPECT_EQ(text, testing::fixture_bytes(std::string(file) + ".expected.txt"))
                << file << " " << limit;
            EXPECT_GT(work, 75 * bytes.size()) << file << " " << limit;
            EXPECT_GT(work, 3 * limit) << file << " " << limit;
            EXPECT_LE(work, work_budget(bytes, limit)) << file << " " << limit;
        }
    }
    const std::string text =
        extract_zip_text_from_buffer(testing::fixture_bytes("libreoffice-styled-letters.docx"), 512 << 10);
    EXPECT_NE(text.find("LASTPARAGRAPHq\n"), std::string::npos);
}

}  // namespace
}  // namespace tivra
