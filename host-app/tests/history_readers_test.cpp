// The readers of other programs' history files: text decoding, delimited fields, the
// two delimited forms, OpenKJ's last-play times, file kinds and the Regular Singers JSON.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/temp_dir.hpp"
#include "host-app/history/history_import.hpp"
#include "test_paths.h"

namespace tunevane::app::history {

// Read by GoogleTest when a row list differs.
void PrintTo(const ImportedPerformance& p, std::ostream* os) {
  *os << "{" << p.singer << " | " << p.artist << " | " << p.title << " | " << p.sung_at << " | " << p.plays << "}";
}

namespace {

namespace fs = std::filesystem;

// Holds the sample exports that are read as whole files: the two UTF-16 tables and the two Regular
// Singers files.
const fs::path kData = fs::path(TUNEVANE_TEST_DATA_DIR) / "history";

// Binary mode hands over the bytes unchanged, line ends and byte order marks included. A file that
// cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read straight after.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(HistoryText, DecodesByteOrderMarksAndBadBytes) {
  // Lengths are given wherever the bytes contain zeros, since a plain literal would end at the
  // first one. Literals are split after \xFE because a following A would be read as part of the
  // hex escape.
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {std::string("\xFF\xFE" "A\0\xE9\0", 6), "A\xC3\xA9"},
      {std::string("\xFE\xFF" "\0A\0\xE9", 6), "A\xC3\xA9"},
      {std::string("\xFF\xFE" "=\xD8\0\xDE", 6), "\xF0\x9F\x98\x80"},        // a surrogate pair
      {std::string("\xFF\xFE" "=\xD8" "A\0", 6), "\xEF\xBF\xBD" "A"},        // an unpaired one
      {std::string("\xFF\xFE" "A\0B", 5), "A"},                              // the odd last byte
      {"\xFF\xFE\x41", ""},
      {"\xEF\xBB\xBFname", "name"},
      {"bad \xC3 byte", "bad \xEF\xBF\xBD byte"},
  };
  // Bad input is replaced, never refused. The pair D83D DE00 becomes U+1F600, while D83D followed
  // by a plain A becomes one replacement character and keeps the A. Likewise a stray C3 costs only
  // its own byte, and the space after it survives.
  for (const Case& c : cases) EXPECT_EQ(decode_history_text(c.bytes), c.text);
}

TEST(HistoryText, SplitsFieldsOutsideQuotes) {
  // A line with n delimiters outside quotes gives n + 1 fields, so the empty line has one empty
  // field. Quotes may open and close in the middle of a field, and trimming applies to quoted text
  // as well.
  struct Case {
    std::string line;
    std::vector<std::string> fields;
  } cases[] = {
      {"", {""}},
      {",,", {"", "", ""}},
      {"a, b ,", {"a", "b", ""}},
      {"\"Earth, Wind & Fire\",September", {"Earth, Wind & Fire", "September"}},
      {"\"Say \"\"Hi\"\"\",x", {"Say \"Hi\"", "x"}},
      {"ab\"c,d\"e,f", {"abc,de", "f"}},
      {"\"  padded  \"", {"padded"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_delimited_line(c.line, ','), c.fields) << c.line;
}

// A line break inside quotes belongs to its cell; a quote that never closes takes no
// line with it.
TEST(HistoryText, CutsRecordsAtLineBreaksOutsideQuotes) {
  // Records are views into the text, which must outlive them. They keep their quotes for the field
  // splitter, and a final line break adds no empty record.
  struct Case {
    std::string text;
    std::vector<std::string_view> records;
  } cases[] = {
      {"a,b\r\nc,d", {"a,b", "c,d"}},
      {"a,\"two\nlines\"\nc,d\n", {"a,\"two\nlines\"", "c,d"}},
      {"a,\"two\r\nlines\"\r\nc,d", {"a,\"two\r\nlines\"", "c,d"}},
      {"a,\"\"\"\"\nc", {"a,\"\"\"\"", "c"}},
      {"h\n12\" Single,x\nAnn,y\n", {"h", "12\" Single,x", "Ann,y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_history_records(c.text), c.records) << c.text;
  // The inch mark after 12 opens a quote that is never closed. Were it followed to the end of the
  // text, Bob's line would vanish into Ann's title and only one row would remain.
  Result<ImportedHistory> open_quote =
      parse_delimited_text("singer,title\nAnn,12\" Single\nBob,Waterloo\n", std::nullopt);
  ASSERT_TRUE(open_quote.ok()) << open_quote.error();
  ASSERT_EQ(open_quote->rows.size(), 2u);
  EXPECT_EQ(open_quote->rows[1].singer, "Bob");
}

TEST(DelimitedHistory, ChoosesTheDelimiterByCountLaterWinningTies) {
  // One comma against one tab is a tie, which the comma wins. The tab left at the end of "title"
  // is trimmed, so the column is still recognised.
  Result<ImportedHistory> csv = parse_delimited_text("singer,title\t\nAnn,Song\t\n", std::nullopt);
  ASSERT_TRUE(csv.ok()) << csv.error();
  EXPECT_EQ(csv->source_label, "CSV export");
  // The header has two pipes and two semicolons, and the pipe wins. The semicolon in "Ann;x" is
  // then ordinary text.
  Result<ImportedHistory> pipe = parse_delimited_text("singer|title|a;b;c\nAnn;x|Song|z\n", std::nullopt);
  ASSERT_TRUE(pipe.ok()) << pipe.error();
  EXPECT_EQ(pipe->source_label, "pipe-separated export");
  ASSERT_EQ(pipe->rows.size(), 1u);
  EXPECT_EQ(pipe->rows[0].singer, "Ann;x");
  EXPECT_EQ(pipe->rows[0].title, "Song");
}

TEST(DelimitedHistory, ReadsTheHeaderFormByNormalisedColumnNames) {
  // Case, underscores, hyphens and spaces in column names do not matter, and Stage Name is
  // preferred to Name. The play counts cover the number rules: signs are accepted, while an empty,
  // worded, fractional or overflowing count becomes 1.
  const std::string text =
      "Stage Name,Name,SONG_TITLE,Artist,Last-Played,Times Sung\n"
      "Ann,ignored,\"Hello, Again\",Adele,2024-03-09 21:15:00,3\n"
      "Bob,x,Song 2,Blur,,+4\n"
      "Cy,x,A,B,,-2\n"
      "Di,x,A,B,,\n"
      "Ed,x,A,B,,two\n"
      "Flo,x,A,B,,1.5\n"
      "Gus,x,A,B,,99999999999999999999\n"
      "Hal,x\n"
      ",x,No Singer,B,,1\n"
      "   \n"
      "Ivy,x,Short,B\n";
  // The default singer is given but must not appear, because the header has a singer column. A row
  // with an empty singer is dropped rather than filled in from the default or from Name.
  Result<ImportedHistory> parsed = parse_delimited_text(text, std::string("File Name"));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // Hal's row is missing since it has no title. Ivy's short row stays, with its absent cells taken
  // as empty. A negative count passes through as it is, so code that uses plays has to expect one.
  const std::vector<ImportedPerformance> expected = {
      {"Ann", "Adele", "Hello, Again", "2024-03-09 21:15:00", 3},
      {"Bob", "Blur", "Song 2", "", 4},
      {"Cy", "B", "A", "", -2},
      {"Di", "B", "A", "", 1},
      {"Ed", "B", "A", "", 1},
      {"Flo", "B", "A", "", 1},
      {"Gus", "B", "A", "", 1},
      {"Ivy", "B", "Short", "", 1},
  };
  EXPECT_EQ(parsed->rows, expected);
}

TEST(DelimitedHistory, MissingColumnsAndEmptyFiles) {
  // The title column is looked for before the singer column, so a headerless song list without a
  // default singer gets the title message. A default singer makes up for a missing singer column
  // but not for an empty file, and a header without rows is a valid history of none.
  struct Case {
    std::string text;
    std::optional<std::string> default_singer;
    std::string error;  // empty: parses
    size_t rows = 0;
  } cases[] = {
      {"  \n\t\n", std::nullopt, "Empty file"},
      {"", std::string("Ann"), "Empty file"},
      {"Queen - Bohemian Rhapsody\n", std::nullopt,
       "Couldn't find a title/song column. The file needs a header row naming at least singer and title columns."},
      {"artist,title\nQueen,Innuendo\n", std::nullopt, "Couldn't find a singer/name column in the header row."},
      {"artist,title\nQueen,Innuendo\n", std::string("Ann"), "", 1},
      {"singer,title\n", std::nullopt, "", 0},
  };
  for (const Case& c : cases) {
    Result<ImportedHistory> parsed = parse_delimited_text(c.text, c.default_singer);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << c.text << parsed.error();
      EXPECT_EQ(parsed->rows.size(), c.rows) << c.text;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(DelimitedHistory, SongListUsesTheDefaultSinger) {
  // Without a usable header, a default singer turns the text into a song list. Only the first " -
  // " with its spaces divides artist from title: AC-DC stays whole and "A - B - C" gives A and "B
  // - C". A line without the separator is a title with no artist.
  Result<ImportedHistory> parsed = parse_delimited_text(
      "Queen - Bohemian Rhapsody\r\n\r\nAC-DC - Thunderstruck\nA - B - C\n  Yesterday  \n", std::string("Ann"));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->source_label, "song-per-line list");
  const std::vector<ImportedPerformance> expected = {
      {"Ann", "Queen", "Bohemian Rhapsody", "", 1},
      {"Ann", "AC-DC", "Thunderstruck", "", 1},
      {"Ann", "A", "B - C", "", 1},
      {"Ann", "", "Yesterday", "", 1},
  };
  EXPECT_EQ(parsed->rows, expected);
}

TEST(DelimitedHistory, Utf16FilesReadLikeTheirUtf8Form) {
  // Both files hold the same rows, so byte order and delimiter may change nothing but the label.
  const std::vector<ImportedPerformance> expected = {
      {"Ann", "Queen", "Bohemian Rhapsody", "2024-03-09 21:15:00", 2},
      {"Zoë", "Earth, Wind & Fire", "September", "2024-03-09 21:40:00", 1},
  };
  Result<ImportedHistory> le = parse_delimited_history((kData / "export_utf16le.csv").string(), std::nullopt);
  ASSERT_TRUE(le.ok()) << le.error();
  EXPECT_EQ(le->source_label, "CSV export");
  EXPECT_EQ(le->rows, expected);
  Result<ImportedHistory> be = parse_delimited_history((kData / "export_utf16be.tsv").string(), std::nullopt);
  ASSERT_TRUE(be.ok()) << be.error();
  EXPECT_EQ(be->source_label, "TSV export");
  EXPECT_EQ(be->rows, expected);
  Result<ImportedHistory> missing = parse_delimited_history((kData / "no such file").string(), std::nullopt);
  ASSERT_FALSE(missing.ok());
  // The message is the system's own text for a file that does not exist.
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(HistoryFolder, ReadsOneFilePerSingerNamedAfterTheFile) {
  TempDir dir;
  // A text file without a header takes its singer from the file name, here Ann for both rows. The
  // extension is compared without regard to case, as Bob.CSV shows.
  write_file(dir / "Ann.txt", "Queen - Bohemian Rhapsody\nYesterday\n");
  write_file(dir / "Bob.CSV", "title,artist\nSong 2,Blur\n");
  write_file(dir / "Carl.hist", "singer,title\nCarlos,Vogue\n");  // its singer column wins
  write_file(dir / "notes.md", "Not - History\n");
  // This name is all extension and leaves no singer, so the file is passed over. The directory
  // named Sub.txt is ignored too, and Empty.log adds nothing without failing the whole folder.
  write_file(dir / ".txt", "Hidden - Song\n");
  write_file(dir / "Empty.log", "\n\n");
  fs::create_directory(dir / "Sub.txt");
  Result<ImportedHistory> folder = read_history_folder(dir.path().string());
  ASSERT_TRUE(folder.ok()) << folder.error();
  // Only files that gave rows are counted: Ann, Bob and Carl.
  EXPECT_EQ(folder->source_label, "3 singer files");
  // A directory lists its files in no fixed order, so the singers are compared as a multiset,
  // which still counts Ann twice.
  std::multiset<std::string> singers;
  for (const ImportedPerformance& row : folder->rows) singers.insert(row.singer);
  EXPECT_EQ(singers, (std::multiset<std::string>{"Ann", "Ann", "Bob", "Carlos"}));

  TempDir empty;
  write_file(empty / "readme.md", "x");
  Result<ImportedHistory> none = read_history_folder(empty.path().string());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            "No singer history files found in that folder. Expected one file per singer (like Karma's Singer History "
            "folder).");
  // A path that exists but is a file is reported like a missing folder.
  Result<ImportedHistory> gone = read_history_folder((dir / "Ann.txt").string());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "Folder not found: " + (dir / "Ann.txt").string());
}

TEST(LastPlay, NormalisesIsoAndQtTextDates) {
  // An empty result means no usable date, which callers store as an undated performance. ISO input
  // only has its T replaced and keeps its fraction. For text dates the day is checked against 31
  // and not against the month's length, so February 31 passes and March 32 does not.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"2024-03-09T21:15:00.000", "2024-03-09 21:15:00.000"},
      {"2024-03-09", "2024-03-09"},
      {"Sat Mar 9 21:15:00 2024", "2024-03-09 21:15:00"},
      {"Xyz Dec  31   23:59:59 12024", "12024-12-31 23:59:59"},
      {"Sat Mar 9 21:15:00 1989", ""},
      {"Sat mar 9 21:15:00 2024", ""},
      {"Sat Mar 32 21:15:00 2024", ""},
      {"Sat Mar 9 21:15 2024", ""},
      {"03/09/2024 9:15 PM", ""},
      {"Sun Feb 31 10:00:00 2024", "2024-02-31 10:00:00"},
      // Qt 5 names the weekday and the month in the desktop's language.
      {"Sa. M\xC3\xA4rz 9 21:15:00 2024", "2024-03-09 21:15:00"},
      {"Do. Dez. 31 23:59:00 2026", "2026-12-31 23:59:00"},
      {"sam. mars 9 21:15:00 2024", "2024-03-09 21:15:00"},
      {"s\xC3\xA1" "b mar 9 21:15:00 2024", "2024-03-09 21:15:00"},
      {"sab mar 9 21:15:00 2024", "2024-03-09 21:15:00"},
      {"Sa. mars 9 21:15:00 2024", ""},  // weekday and month of two languages
  };
  // Upper and lower case matter to the language: "Sat mar" fits none, while "sab mar" is accepted.
  // An unknown weekday such as Xyz still passes before an English month.
  for (const Case& c : cases) EXPECT_EQ(normalize_lastplay(c.in), c.out) << c.in;
}

// Qt 5 writes the weekday and month of a text date in the desktop's language, with its
// own abbreviations, some of them two words: every pair of a language's weekday and month
// reads as that month.
TEST(LastPlay, ReadsTheWeekdayAndMonthNamesQtWritesInEachLanguage) {
  // A month's position in its list is its number less one, so the order of the names is part of
  // the expectation. Weekdays are only combined with months and have no effect on the result.
  struct Language {
    const char* code;
    std::vector<std::string> weekdays;  // Monday first
    std::vector<std::string> months;
  } languages[] = {
      {"nl", {"ma", "di", "wo", "do", "vr", "za", "zo"},
       {"jan.", "feb.", "mrt.", "apr.", "mei", "jun.", "jul.", "aug.", "sep.", "okt.", "nov.", "dec."}},
      {"ca", {"dl.", "dt.", "dc.", "dj.", "dv.", "ds.", "dg."},
       {"de gen.", "de febr.", "de març", "d’abr.", "de maig", "de juny", "de jul.", "d’ag.", "de set.", "d’oct.",
        "de nov.", "de des."}},
      {"de", {"Mo.", "Di.", "Mi.", "Do.", "Fr.", "Sa.", "So."},
       {"Jan.", "Feb.", "März", "Apr.", "Mai", "Juni", "Juli", "Aug.", "Sept.", "Okt.", "Nov.", "Dez."}},
      {"fr", {"lun.", "mar.", "mer.", "jeu.", "ven.", "sam.", "dim."},
       {"janv.", "févr.", "mars", "avr.", "mai", "juin", "juil.", "août", "sept.", "oct.", "nov.", "déc."}},
      {"es", {"lun", "mar", "mié", "jue", "vie", "sáb", "dom"},
       {"ene", "feb", "mar", "abr", "may", "jun", "jul", "ago", "sept", "oct", "nov", "dic"}},
      {"it", {"lun", "mar", "mer", "gio", "ven", "sab", "dom"},
       {"gen", "feb", "mar", "apr", "mag", "giu", "lug", "ago", "set", "ott", "nov", "dic"}},
      {"pt", {"seg.", "ter.", "qua.", "qui.", "sex.", "sáb.", "dom."},
       {"jan.", "fev.", "mar.", "abr.", "mai.", "jun.", "jul.", "ago.", "set.", "out.", "nov.", "dez."}},
      {"sv", {"mån", "tis", "ons", "tors", "fre", "lör", "sön"},
       {"jan.", "feb.", "mars", "apr.", "maj", "juni", "juli", "aug.", "sep.", "okt.", "nov.", "dec."}},
      {"da", {"man.", "tir.", "ons.", "tor.", "fre.", "lør.", "søn."},
       {"jan.", "feb.", "mar.", "apr.", "maj", "jun.", "jul.", "aug.", "sep.", "okt.", "nov.", "dec."}},
      {"nb", {"man.", "tir.", "ons.", "tor.", "fre.", "lør.", "søn."},
       {"jan.", "feb.", "mar.", "apr.", "mai", "jun.", "jul.", "aug.", "sep.", "okt.", "nov.", "des."}},
      {"fi", {"ma", "ti", "ke", "to", "pe", "la", "su"},
       {"tammik.", "helmik.", "maalisk.", "huhtik.", "toukok.", "kesäk.", "heinäk.", "elok.", "syysk.", "lokak.",
        "marrask.", "jouluk."}},
      {"pl", {"pon.", "wt.", "śr.", "czw.", "pt.", "sob.", "niedz."},
       {"sty", "lut", "mar", "kwi", "maj", "cze", "lip", "sie", "wrz", "paź", "lis", "gru"}},
      {"ru", {"пн", "вт", "ср", "чт", "пт", "сб", "вс"},
       {"янв.", "февр.", "мар.", "апр.", "мая", "июн.", "июл.", "авг.", "сент.", "окт.", "нояб.", "дек."}},
      {"cs", {"po", "út", "st", "čt", "pá", "so", "ne"},
       {"led", "úno", "bře", "dub", "kvě", "čvn", "čvc", "srp", "zář", "říj", "lis", "pro"}},
      {"hu", {"H", "K", "Sze", "Cs", "P", "Szo", "V"},
       {"jan.", "febr.", "márc.", "ápr.", "máj.", "jún.", "júl.", "aug.", "szept.", "okt.", "nov.", "dec."}},
      {"tr", {"Pzt", "Sal", "Çar", "Per", "Cum", "Cmt", "Paz"},
       {"Oca", "Şub", "Mar", "Nis", "May", "Haz", "Tem", "Ağu", "Eyl", "Eki", "Kas", "Ara"}},
      {"ja", {"月", "火", "水", "木", "金", "土", "日"},
       {"1月", "2月", "3月", "4月", "5月", "6月", "7月", "8月", "9月", "10月", "11月", "12月"}},
  };
  for (const Language& l : languages) {
    for (size_t m = 0; m < l.months.size(); ++m) {
      // Each language gives 7 x 12 = 84 texts. The full cross matters because some words are both
      // a weekday and a month: in Spanish "mar" is Tuesday and March, so "mar mar 9" must still
      // read as March 9.
      for (const std::string& weekday : l.weekdays) {
        const std::string text = weekday + " " + l.months[m] + " 9 21:15:00 2024";
        // Months are zero-padded to two digits: index 8 gives "09" and index 9 gives "10".
        const std::string expected = std::string("2024-") + (m < 9 ? "0" : "") + std::to_string(m + 1) + "-09 21:15:00";
        EXPECT_EQ(normalize_lastplay(text), expected) << l.code << ": " << text;
      }
    }
  }
  // The examples as the exports carry them, a name's inner space as the file has it.
  EXPECT_EQ(normalize_lastplay("za mrt. 9 21:15:00 2024"), "2024-03-09 21:15:00");
  // The month's two words are joined by a no-break space here and by a plain one in the table
  // above. Both must read alike, as must the doubled space before the day.
  EXPECT_EQ(normalize_lastplay("ds. de\u00A0març  9 21:15:00 2024"), "2024-03-09 21:15:00");
  // A weekday and a month of two languages, and English words around a longer text, still give no date.
  EXPECT_EQ(normalize_lastplay("za de març 9 21:15:00 2024"), "");
  // A repeated weekday is not skipped to reach the valid date behind it.
  EXPECT_EQ(normalize_lastplay("Sat Sat Mar 9 21:15:00 2024"), "");
}

TEST(HistoryFileKind, ContentSignaturesWinOverTheExtension) {
  // The explicit lengths keep the zero bytes that belong to the signatures: 16 bytes here, and 4
  // plus 15 for each of the two Access headers below.
  const std::string sqlite = std::string("SQLite format 3\0", 16) + "rest";
  const std::string tops = std::string(14, '\0') + "tOpS";
  const std::string jet = std::string("\0\1\0\0Standard Jet DB", 19);
  const std::string ace = std::string("\0\1\0\0Standard ACE DB", 19);
  struct Case {
    std::string bytes;
    const char* path;
    HistoryFileKind kind;
  } cases[] = {
      {"PK\x03\x04 zip", "history.json", HistoryFileKind::Archive},
      {sqlite, "singers.tps", HistoryFileKind::Sqlite},
      {"plain", "/x/HISTORY.TPS", HistoryFileKind::TopSpeed},
      {tops, "export.json", HistoryFileKind::TopSpeed},
      {jet, "a.txt", HistoryFileKind::Access},
      {ace, "a", HistoryFileKind::Access},
      {"x", "Karma.MDB", HistoryFileKind::Access},
      {"x", "k.accdb", HistoryFileKind::Access},
      {"x", "a.Json", HistoryFileKind::Json},
      {"\xEF\xBB\xBF\n\n  [", "singers", HistoryFileKind::Json},
      {std::string("\xFF\xFE \0{\0", 6), "singers", HistoryFileKind::Json},
      {"singer,title\n", "singers", HistoryFileKind::DelimitedText},
      {"", "singers", HistoryFileKind::DelimitedText},
      {"tps", ".tps", HistoryFileKind::DelimitedText},  // a leading dot is no extension
  };
  // The extension decides only when no signature matches: SQLite content named singers.tps is
  // still SQLite, but "plain" named HISTORY.TPS counts as TopSpeed. Without either, a first
  // visible [ or { after any byte order mark means JSON. Everything else, even an empty file, is
  // taken as delimited text.
  for (const Case& c : cases) EXPECT_EQ(detect_history_file_kind(c.bytes, c.path), c.kind) << c.path;
}

TEST(RegularSingers, ReadsSingersAndSongsOfTheExport) {
  Result<ImportedHistory> parsed = import_regular_singers_json(read_file(kData / "regular_singers.json"));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->source_label, "OpenKJ Regular Singers export (2 singers)");
  // There is one row per song, with the singer repeated, and the last play is already normalised.
  // An ISO time keeps its milliseconds, and a song without a date gets an empty one.
  const std::vector<ImportedPerformance> expected = {
      {"Ann", "Queen", "Bohemian Rhapsody", "2024-03-09 21:15:00.000", 2},
      {"Ann", "ABBA", "Waterloo", "2024-03-09 22:05:00", 1},
      {"Bob", "Blur", "Song 2", "", 1},
  };
  EXPECT_EQ(parsed->rows, expected);

  // This export carries text dates with German names, so the date reader is tested here through
  // the JSON import.
  Result<ImportedHistory> german = import_regular_singers_json(read_file(kData / "regular_singers_de.json"));
  ASSERT_TRUE(german.ok()) << german.error();
  ASSERT_EQ(german->rows.size(), 2u);
  EXPECT_EQ(german->rows[0].sung_at, "2024-03-09 21:15:00");
  EXPECT_EQ(german->rows[1].sung_at, "2026-12-31 23:59:00");
}

TEST(RegularSingers, PlayCountsAndRefusals) {
  // Only a positive whole number that fits int64_t is kept as a count. 1e1 equals ten but is a
  // floating-point number in JSON, and the last value is 2^64 - 1, so both become 1. The -3
  // becomes 1 too, unlike in the delimited form, where -2 is kept.
  Result<ImportedHistory> counts = import_regular_singers_json(
      R"([{"name":"A","songs":[{"title":"t","plays":7},{"title":"t","plays":0},{"title":"t","plays":-3},)"
      R"({"title":"t","plays":2.5},{"title":"t","plays":"4"},{"title":"t","plays":1e1},)"
      R"({"title":"t","plays":18446744073709551615}]}])");
  ASSERT_TRUE(counts.ok()) << counts.error();
  std::vector<int64_t> plays;
  for (const ImportedPerformance& row : counts->rows) plays.push_back(row.plays);
  EXPECT_EQ(plays, (std::vector<int64_t>{7, 1, 1, 1, 1, 1, 1}));

  const std::string no_history =
      "This JSON file has no singer history in it — expected OpenKJ's Regular Singers export (an array of singers "
      "each with a \"songs\" list).";
  // Unusable entries are skipped one by one: a song without a title, an element that is not an
  // object, a singer without a name. The file is refused only because nothing remains after that.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"name":"Ann"})", "JSON root is not a list of singers (expected OpenKJ's Regular Singers export)"},
      {R"([{"name":"Ann","songs":[{"artist":"x"}]}, 5, {"songs":[{"title":"t"}]}])", no_history},
      {R"([{"name":"Ann","songs":{"title":"t"}}])", no_history},
  };
  for (const Case& c : cases) {
    Result<ImportedHistory> parsed = import_regular_singers_json(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
  }
  Result<ImportedHistory> broken = import_regular_singers_json("[{\"name\": ");
  ASSERT_FALSE(broken.ok());
  // Only the start of the message is compared, as the rest depends on the JSON parser.
  EXPECT_TRUE(broken.error().starts_with("Not readable as JSON: ")) << broken.error();
}

}  // namespace
}  // namespace tunevane::app::history
