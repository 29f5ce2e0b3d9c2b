#pragma once
// The long texts of the licence agreement screen, kept apart from the screen as data.
//
// The non-commercial-use sentence is one of the agreement's translated sentences. The navigation-data
// provider's additional terms are shown in English in every language: they are a legal text of their own and
// are never passed through the translation tables.

#include <array>

// The first agreement sentence (English; translated where the screen is built).
extern const char* const ins_eula_non_commercial_use;

// The navigation-data provider's additional terms, in the order the screen shows them.
extern const char* const ins_eula_data_terms_introduction;
extern const char* const ins_eula_data_terms_acknowledgements_heading; // "1. ACKNOWLEDGEMENTS"
extern const std::array<const char*, 6> ins_eula_data_terms_acknowledgements; // paragraphs a. to f. of section 1
extern const std::array<const char*, 14> ins_eula_data_terms_sections; // sections 2 to 15
extern const char* const ins_eula_data_terms_closing; // "Read, understood and agreed to."
