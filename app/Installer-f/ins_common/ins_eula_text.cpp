// The long texts of the licence agreement screen. Plain-language wording of our own; the product's legal
// department owns it and may replace it wholesale without touching the screen.

#include "app/Installer-f/ins_common/ins_eula_text.h"

// The screen hands this sentence to translate_string(), so the English wording is also what the
// translation is looked up by; a changed word here needs the same change there. A const at
// namespace scope is local to its source file by default; the extern declarations in the included
// header are what let the screen link to these texts.
const char* const ins_eula_non_commercial_use
    = "You may use this copy of Corvida for personal, non-commercial purposes only. For training, business or "
      "any other professional use, get a professional licence at https://www.corvida.example/professional.";

// Defines "Data" and "Provider", the two terms that the sections below rely on, so renaming either
// means changing them throughout. Adjacent literals are joined with nothing between them, which is
// why each piece but the last ends in a space.
const char* const ins_eula_data_terms_introduction
    = "Corvida includes aeronautical navigation data (the \"Data\") that Orrinth licenses from its navigation data "
      "provider (the \"Provider\"). The Provider asks that everyone who uses the Data accepts the following terms "
      "in addition to the Corvida licence agreement. By installing or using Corvida you accept them.";

// Kept apart from its paragraphs because the screen puts those into a container of their own below
// this heading.
const char* const ins_eula_data_terms_acknowledgements_heading = "1. ACKNOWLEDGEMENTS";

// A comma ends a paragraph; literals without one between them run together. The size is fixed at 6
// here and in the header: a seventh entry would not compile, while a lost comma would merge two
// paragraphs and leave the last entry null, which the screen's loop would pass on to add_label().
// The letters are part of the text, so reordering means relettering by hand.
const std::array<const char*, 6> ins_eula_data_terms_acknowledgements = {
    "a. The Data is supplied for use in a flight simulation for entertainment and study at home. It is not meant "
    "for, and must never be used for, the navigation of a real aircraft or any other real vehicle.",
    "b. The Data may be incomplete, out of date or wrong in places. It is not revised for use in real flight and "
    "is not kept current.",
    "c. The Provider did not design, build or test Corvida and is not responsible for how Corvida shows or uses "
    "the Data.",
    "d. You alone decide how you use the Data and you are responsible for the results of that use.",
    "e. These terms add to the Corvida licence agreement; where the two differ about the Data, these terms apply.",
    "f. The Provider may enforce these terms against you directly, as if it had signed them with you.",
};

// The numbering carries on from the heading of section 1: entry i holds section i + 2, so entry 0
// is section 2 and entry 13 is section 15. Section 9 refers to sections 6, 7 and 8 by number and
// has to follow when sections are inserted or moved. The rule about commas and the fixed size
// holds here too, with 14 entries.
const std::array<const char*, 14> ins_eula_data_terms_sections = {
    "2. OWNERSHIP OF THE DATA. The Provider and its suppliers keep all rights in the Data. You receive only the "
    "limited right to use it inside Corvida as these terms allow; nothing in the Data or in these terms transfers "
    "ownership to you.",
    "3. RESTRICTIONS ON USE. You may not copy, extract, sell, rent, lend, publish or otherwise pass on the Data, "
    "alone or as part of another product, and you may not take it apart to rebuild it in another form, except as "
    "far as the law allows you to regardless of this restriction.",
    "4. WARNINGS. Flying a real aircraft with the Data could lead to serious injury, death or damage to property. "
    "Use only current, officially approved sources for real navigation.",
    "5. NO WARRANTY. The Data is provided \"as is\". The Provider gives no promise of any kind about it, whether "
    "stated or implied, including any promise that it is accurate, complete, fit for a particular purpose or free "
    "of errors.",
    "6. DISCLAIMER AND RELEASE. You use the Data at your own risk and you release the Provider from all claims "
    "that arise from your use of the Data or from your inability to use it.",
    "7. EXCLUSION OF SPECIFIED LOSSES AND DAMAGES. The Provider is not liable for loss of profit, revenue, data, "
    "business or goodwill, or for any indirect, special, incidental or consequential damage arising from the "
    "Data, even if it was told that such a loss could happen.",
    "8. INDEMNIFICATION. You will cover the Provider's costs, including reasonable legal fees, for any claim made "
    "against it by anyone because of your use of the Data in breach of these terms.",
    "9. MEANING OF \"PROVIDER\" IN SECTIONS 6 TO 8. In sections 6, 7 and 8, \"Provider\" also means the "
    "Provider's parent and affiliated companies, its suppliers, and the officers, employees and agents of each "
    "of them.",
    "10. LIMITATION OF LIABILITY. Where the Provider is liable in spite of these terms, its total liability for "
    "all claims together is limited to the amount you paid for the copy of Corvida that includes the Data.",
    "11. MANDATORY LAW. Nothing in these terms limits a right that the law of your country gives you and that "
    "cannot be given up by agreement; where such a law applies, these terms apply only as far as it allows.",
    "12. EXPORT COMPLIANCE. You will not export or re-export the Data, or Corvida with the Data, where the export "
    "laws that apply to you or to the Provider forbid it.",
    "13. GOVERNING LAW. These terms are governed by the law that governs the Corvida licence agreement, and the "
    "courts named there decide any dispute about them.",
    "14. SEVERABILITY. If a court finds any part of these terms unenforceable, that part is applied as far as it "
    "can be and the rest of the terms stay in force.",
    "15. AUTHORISED SIGNATORY. If you accept these terms on behalf of a company or other organisation, you "
    "confirm that you are allowed to bind it to them.",
};

// The last line inside the scrolling frame. It is plain text: what opens Continue is the agreement
// box above the frame, and nothing checks that the user scrolled down to here.
const char* const ins_eula_data_terms_closing = "Read, understood and agreed to.";
