// The language commands on strings, numbers, dates, character sets, regular expressions and UUIDs.
#pragma once

struct runtimeq7Link;

// Strings.
void do_chaine(runtimeq7Link* link);
void do_sous_chaine(runtimeq7Link* link);
void do_majminus(runtimeq7Link* link);
void do_position(runtimeq7Link* link);
void do_longueur(runtimeq7Link* link);
void do_carac(runtimeq7Link* link);
void do_ascii(runtimeq7Link* link);
void do_insertstring(runtimeq7Link* link);
void do_deletestring(runtimeq7Link* link);
void do_replacestring(runtimeq7Link* link);
void do_changechar(runtimeq7Link* link);
void do_convertcase(runtimeq7Link* link);
void do_GetTextKeywords(runtimeq7Link* link);
void do_GetPictureKeywords(runtimeq7Link* link);
void do_ConcatString(runtimeq7Link* link);
void do_SplitString(runtimeq7Link* link);

// Numbers and dates.
void do_arrondi(runtimeq7Link* link);
void do_num(runtimeq7Link* link);
void do_trigo(runtimeq7Link* link);
void do_SquareRoot(runtimeq7Link* link);
void do_hasard(runtimeq7Link* link);
void do_SetEpsilon(runtimeq7Link* link);
void do_Non(runtimeq7Link* link);
void do_jma(runtimeq7Link* link);
void do_datejour(runtimeq7Link* link);
void do_heure(runtimeq7Link* link);
void do_evdate(runtimeq7Link* link);
void do_totime(runtimeq7Link* link);
void do2_timestring(runtimeq7Link* link);
void do_SetCentury(runtimeq7Link* link);
void do_AddtoDate(runtimeq7Link* link);
void do_timestamp(runtimeq7Link* link);

// Rounds value in place to places decimal places (-1: value is already scaled), halves and
// fractions from 0.4999999 on away from zero.
void do_round(double* value, int places);

// Character sets, regular expressions, UUIDs.
void do_ConvertFromText(runtimeq7Link* link);
void do_ConvertToText(runtimeq7Link* link);
void do_MatchRegex(runtimeq7Link* link);
void do_NewUUID(runtimeq7Link* link);

// Registers the routines of this family in the language's command table; the program and the test
// harness call it once at start-up, before the language definition is built.
void RegisterTextCommands();
