// Registers the routines of the commands on strings, numbers, dates, character sets, regular expressions and UUIDs in the language's command table.
#include "commands/text/text_commands.h"

#include "language/syntax/definition/command_table.h"

// Lists each routine of this family once and hands the whole list to the command table in a single
// call.
void RegisterTextCommands() {
  // The table is static and constexpr, so it is built at compile time and outlives this call. Any
  // routine added to text_commands.h needs its own entry here to be registered.
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_arrondi),
      Q7_ROUTINE(do_chaine),
      Q7_ROUTINE(do_num),
      Q7_ROUTINE(do_sous_chaine),
      Q7_ROUTINE(do_majminus),
      Q7_ROUTINE(do_position),
      Q7_ROUTINE(do_longueur),
      Q7_ROUTINE(do_trigo),
      Q7_ROUTINE(do_jma),
      Q7_ROUTINE(do_datejour),
      Q7_ROUTINE(do_Non),
      Q7_ROUTINE(do_carac),
      Q7_ROUTINE(do_ascii),
      Q7_ROUTINE(do_hasard),
      Q7_ROUTINE(do_evdate),
      Q7_ROUTINE(do_heure),
      Q7_ROUTINE(do_totime),
      Q7_ROUTINE(do2_timestring),
      Q7_ROUTINE(do_insertstring),
      Q7_ROUTINE(do_deletestring),
      Q7_ROUTINE(do_replacestring),
      Q7_ROUTINE(do_changechar),
      Q7_ROUTINE(do_convertcase),
      Q7_ROUTINE(do_SetCentury),
      Q7_ROUTINE(do_AddtoDate),
      Q7_ROUTINE(do_SquareRoot),
      Q7_ROUTINE(do_SetEpsilon),
      Q7_ROUTINE(do_ConvertFromText),
      Q7_ROUTINE(do_ConvertToText),
      Q7_ROUTINE(do_MatchRegex),
      Q7_ROUTINE(do_NewUUID),
      Q7_ROUTINE(do_ConcatString),
      Q7_ROUTINE(do_GetTextKeywords),
      Q7_ROUTINE(do_GetPictureKeywords),
      Q7_ROUTINE(do_timestamp),
      Q7_ROUTINE(do_SplitString),
  };
  // The array is passed whole, so the command table sees its full length.
  RegisterCommandRoutines(kRoutines);
}
