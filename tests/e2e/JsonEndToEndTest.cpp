// --json and map with the real programs: every document checked against the
// schema that ships with the program, and against the console lines of the
// same command on the same player (the same facts, one made from the
// other's keys); failures still give their document; map of a player, of an
// image, of a dump cut short, and its mapfile read by ddrescuelog.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "EndToEndFixture.h"
#include "support/JsonSchemaCheck.h"

namespace voq {
namespace {

using namespace e2e;
using nlohmann::json;

class JsonEndToEnd : public EndToEnd {
 protected:
  // The document of a run: one line, one JSON object, valid by the schema.
  json Document(const TProgramRun& run) {
    EXPECT_TRUE(run.Out.ends_with("}\n")) << run.Out;
    EXPECT_EQ(run.Out.find('\n'), run.Out.size() - 1) << "more than one line";
    test::ExpectValidBySchema(run.Out);
    json document = json::parse(run.Out, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << run.Out;
    if (document.is_discarded()) return json::object();
    EXPECT_EQ(document["format_version"], json::array({1, 0}));
    EXPECT_EQ(document["program"]["version"], VOQ_VERSION);
    EXPECT_EQ(document["exit_status"], run.Status);
    return document;
  }

  // The listing as list prints it, made from the document's keys.
  static std::string ListingOf(const json& document) {
    const auto kilobytes = [](const json& bytes) { return std::to_string(bytes.get<std::int64_t>() / 1024); };
    std::string text = "Downloading filesystem information ...\nMemory free/total: " +
                       kilobytes(document["memory"]["free_bytes"]) + "/" +
                       kilobytes(document["memory"]["total_bytes"]) + " kb\n";
    for (const json& song : document["songs"]) {
      std::string stored;
      for (const json& byte : song["file_name_bytes"]) stored.push_back(static_cast<char>(byte.get<int>()));
      EXPECT_EQ(stored, song["file_name"].get<std::string>());
      std::string timestamp = song["timestamp"].get<std::string>();
      timestamp[10] = ' ';
      text += "Slot " + std::to_string(song["slot"].get<int>()) + ": " + stored + " (file timestamp = " +
              timestamp + ")\n  Title : " + song["title"].get<std::string>() + "\n  Artist: " +
              song["artist"].get<std::string>() + "\n  Info  : " + kilobytes(song["size_bytes"]) + "kb, " +
              std::to_string(song["bit_rate_kbps"].get<int>()) + "kbps, duration " +
              std::to_string(song["duration_seconds"].get<int>()) + " seconds\n";
    }
    return text;
  }

  // The grid as map prints it, made from the document's blocks: a chip
  // place whose blocks all show absent in one line.
  static std::string GridOf(const json& document) {
    static const std::string Slots = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwx";
    static const std::map<std::string, char> Uses = {{"table", '#'}, {"free", '.'}, {"free_holding_data", ':'},
                                                     {"absent", '/'}, {"unlisted", '?'}, {"unknown", '+'}};
    static const std::map<std::string, char> Pages = {{"read_once", '\''}, {"not_read", '-'},
                                                      {"unsettled", '~'}, {"failed", '!'}};
    std::string cells;
    for (const json& block : document["blocks"]) {
      const std::string use = block["use"];
      char cell = use == "song" ? Slots.at(block["slot"].get<std::size_t>()) : Uses.at(use);
      if (block["pages"].is_string() && Pages.contains(block["pages"])) cell = Pages.at(block["pages"]);
      cells += cell;
    }
    std::string grid;
    for (std::size_t chip = 0; chip * 512 < cells.size(); ++chip) {
      const std::string blocks = cells.substr(chip * 512, 512);
      if (blocks == std::string(512, '/')) {
        grid += "Chip " + std::to_string(chip) + ": all 512 blocks absent\n";
        continue;
      }
      grid += "Chip " + std::to_string(chip) + ":\n";
      for (std::size_t row = 0; row < 8; ++row) {
        char label[8];
        std::snprintf(label, sizeof label, "%4d ", static_cast<int>(chip * 512 + row * 64));
        grid += label + blocks.substr(row * 64, 64) + "\n";
      }
    }
    return grid;
  }

  // The lines of backup, made from the document's songs and summary.
  static std::string BackupLinesOf(const json& document) {
    std::string text = "Downloading filesystem information ...\n";
    for (const json& song : document["songs"]) {
      const std::string outcome = song["outcome"];
      text += "Slot " + std::to_string(song["slot"].get<int>()) + ": " + song["name"].get<std::string>() + " (" +
              std::to_string(song["size_bytes"].get<std::int64_t>() / 1024) + "kb) ";
      if (outcome == "failed") {
        text += "failed: " + song["error"].get<std::string>() + "\n";
        continue;
      }
      EXPECT_EQ(fs::path(song["file"].get<std::string>()).filename(), song["name"].get<std::string>());
      text += (outcome == "copied" ? "copied" : "already there") + std::string("\n");
    }
    const json& summary = document["summary"];
    const auto figure = [&](const char* key) { return std::to_string(summary[key].get<std::int64_t>()); };
    text += "Songs copied: " + figure("copied") + ", already there: " + figure("already_there") +
            ", failed: " + figure("failed") + "; bytes copied: " + figure("bytes_copied");
    if (summary["salvage_would_copy"] > 0) text += "; --salvage copies what can be had";
    return text + "\n";
  }

  // The lines of recover, made from the document's songs and summary.
  static std::string RecoverLinesOf(const json& document) {
    std::string text = "Downloading filesystem information ...\n";
    for (const json& song : document["songs"]) {
      std::string blocks;
      for (const json& block : song["blocks"]) {
        blocks += (blocks.empty() ? "" : ", ") + std::to_string(block.get<int>());
      }
      text += "'" + fs::path(song["file"].get<std::string>()).filename().string() + "' (" +
              std::to_string(song["bytes"].get<std::int64_t>()) + " bytes, " +
              (song["found_whole"] ? "whole" : "partial") + ", blocks " + blocks + ")" +
              (song["outcome"] == "already_there" ? ": already there" : "") +
              (song["outcome"] == "written" && song["stop"].is_string() ? ": " + song["stop"].get<std::string>() : "") +
              "\n";
    }
    const json& summary = document["summary"];
    const auto figure = [&](const char* key) { return std::to_string(summary[key].get<std::int64_t>()); };
    return text + "Songs recovered: " + figure("recovered") + " (whole: " + figure("whole") + ", partial: " +
           figure("partial") + "), already there: " + figure("already_there") + ", failed: " + figure("failed") +
           "; bytes written: " + figure("bytes_written") + "\n";
  }

  // Every line of the console fits in 80 columns.
  static void ExpectNarrow(const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) EXPECT_LE(line.size(), 80u) << line;
  }

  // What ddrescuelog reads in the mapfile of the image whose map document
  // is given: the sectors of 528 bytes it lists as not tried are the pages
  // read once or not at all, and it calls the rescue done exactly when every
  // page the player has is verified.
  static void ExpectMapfileOf(const fs::path& mapfile, const json& document) {
    const json& pages = document["page_counts"];
    const int toRead = pages["not_read"].get<int>() + pages["read_once"].get<int>();
    const TProgramRun notTried = RunProgram({VOQ_DDRESCUELOG, "-b", "528", "-l?", mapfile});
    EXPECT_EQ(notTried.Status, 0) << notTried.Err;
    EXPECT_EQ(std::count(notTried.Out.begin(), notTried.Out.end(), '\n'), toRead);
    const bool complete = toRead + pages["unsettled"].get<int>() + pages["failed"].get<int>() == 0;
    EXPECT_EQ(RunProgram({VOQ_DDRESCUELOG, "-D", mapfile}).Status, complete ? 0 : 1);
  }
};

TEST_F(JsonEndToEnd, ListAndInfoAsJsonHoldWhatTheirLinesShow) {
  const fs::path image = MakeImage();
  const TProgramRun lines = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "list"});
  const TProgramRun run = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "--json", "list"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Err, "");
  const json document = Document(run);
  EXPECT_EQ(document["command"], "list");
  EXPECT_EQ(ListingOf(document), lines.Out);
  EXPECT_EQ(lines.Out, Listing());
  // From the image, the same document.
  const TProgramRun offline = RunProgram({VOQCMDLINE_PATH, "--image", image, "--json", "list"});
  EXPECT_EQ(offline.Out, run.Out);

  const TProgramRun infoLines = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "info"});
  const TProgramRun info = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "--json", "info"});
  EXPECT_EQ(info.Status, 0);
  const json facts = Document(info);
  std::string shown = "Port: " + facts["port"]["text"].get<std::string>() + "\nPlayer: " +
                      facts["player"]["text"].get<std::string>() + "\n";
  for (const json& chip : facts["chips"]) {
    const std::string id = chip["id"];
    shown += "Chip " + std::to_string(chip["place"].get<int>()) + ": " + id.substr(0, 2) + " " + id.substr(2) + ": " +
             chip["description"].get<std::string>() + "\n";
  }
  EXPECT_TRUE(infoLines.Out.starts_with(shown)) << infoLines.Out;
  EXPECT_EQ(facts["port"]["base"], "0x378");
  EXPECT_EQ(facts["port"]["device"], "/dev/parport0");
  EXPECT_EQ(facts["port"]["way"], "ppdev");
  EXPECT_EQ(facts["player"]["status_byte"], 0x55);
  EXPECT_EQ(facts["memory"], document["memory"]);
  EXPECT_EQ(facts["song_count"], 2);
  EXPECT_NE(infoLines.Out.find("\nSongs: 2\n"), std::string::npos);
  EXPECT_EQ(facts["song_table"]["chips_with_songs"], json::array({0}));

  // get: the song copied, whole, its bytes those of the file.
  const fs::path copy = Dir / "copy.mp3";
  const TProgramRun get = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "--json", "get", "0", copy});
  EXPECT_EQ(get.Status, 0) << get.Err;
  const json copied = Document(get);
  EXPECT_EQ(copied["song"]["slot"], 0);
  EXPECT_EQ(copied["song"]["file"], copy.string());
  EXPECT_EQ(copied["song"]["bytes"], fs::file_size(Song(0)));
  EXPECT_TRUE(copied["song"]["whole"]);
  EXPECT_TRUE(copied["song"]["damaged"].empty());
  EXPECT_EQ(ReadFile(copy), ReadFile(Song(0)));
}

// A run that fails still writes its document, with the failure's words;
// the error line goes to standard error as always.
TEST_F(JsonEndToEnd, AFailedRunStillGivesItsDocumentWithTheError) {
  const fs::path image = MakeImage();
  struct TCase {
    std::vector<std::string> Options;
    std::vector<std::string> Program;
    int Status;
    std::string Error;  // the start of the document's error
    bool ErrorLine = true;  // a failure's line goes to standard error too (a usage error's never)
  };
  const std::vector<TCase> cases = {
      {{"--ppdev", "--off"}, {VOQCMDLINE_PATH, "--json", "list"}, 1, "Unable to connect to player."},
      {{"--ppdev", "--off"}, {VOQCMDLINE_PATH, "--json", "info"}, 1, "Unable to connect to player."},
      {{"--ppdev", "--unplug-after", "10"}, {VOQCMDLINE_PATH, "--json", "list"}, 1, "Could not read"},
      {{"--ppdev"}, {VOQCMDLINE_PATH, "--json", "lisst"}, 2, "Command lisst not recognised"},
      // Its line is a console line: with --json, in the document only.
      {{"--ppdev"}, {VOQCMDLINE_PATH, "--json", "get", "7", (Dir / "none.mp3").string()}, 1, "No such song on player",
       false},
      {{"--ppdev"}, {VOQCMDLINE_PATH, "--json", "map", "--mapfile", "x.map"}, 2, "map --mapfile writes"},
      {{"--ppdev"}, {VOQCMDLINE_PATH, "--json", "--image", (Dir / "none.img").string(), "list"}, 1, "cannot open"},
      {{"--ppdev"}, {VOQCMDLINE_PATH, "--json", "--port", "nowhere", "list"}, 2, "Invalid port"},
      {{"--ppdev"},
       {VOQCMDLINE_PATH, "--json", "--image", image, "map", "--mapfile", (Dir / "none" / "x.map").string()},
       1,
       "Could not create file"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Program.back());
    const TProgramRun run = RunOnPlayer(image, c.Options, c.Program);
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    const json document = Document(run);
    ASSERT_TRUE(document.contains("error")) << run.Out;
    EXPECT_TRUE(document["error"].get<std::string>().starts_with(c.Error)) << document["error"];
    if (c.Status == 1 && c.ErrorLine) {
      EXPECT_NE(run.Err, "");
    }
    if (document.contains("mapfile")) {
      EXPECT_TRUE(document["mapfile"].is_null());
    }
  }
}

// info finds no player on its port and the player on the machine's other
// one: the document says so, as the lines do.
TEST_F(JsonEndToEnd, InfoAsJsonNamesThePortWhereThePlayerAnswers) {
  const fs::path image = MakeImage();
  const std::vector<std::string> machine{"--ppdev", "--base", "0xE010", "--other-port", "0x378"};
  const TProgramRun run = RunOnPlayer(image, machine, {VOQCMDLINE_PATH, "--json", "info"});
  EXPECT_EQ(run.Status, 1);
  const json document = Document(run);
  EXPECT_EQ(document["port"]["base"], "0x378");
  EXPECT_FALSE(document["player"]["answers"]);
  EXPECT_TRUE(document["chips"].empty());
  EXPECT_TRUE(document["memory"].is_null());
  ASSERT_EQ(document["other_ports"].size(), 1u);
  EXPECT_EQ(document["other_ports"][0]["name"], "/dev/parport1 at 0xE010");
  EXPECT_EQ(document["other_ports"][0]["found"], "player");
  EXPECT_EQ(document["other_ports"][0]["text"], "a player answers: use voqcmdline --port /dev/parport1");
  EXPECT_TRUE(document["error"].get<std::string>().starts_with("Unable to connect to player."));
}

TEST_F(JsonEndToEnd, MapOfAPlayerShowsTheTableTheSongsAndTheFreeBlocks) {
  const fs::path image = MakeImage({"--chips", "2"});
  const TProgramRun lines = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "map"});
  EXPECT_EQ(lines.Status, 0) << lines.Err;
  const TProgramRun run = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "--json", "map"});
  const json document = Document(run);
  EXPECT_FALSE(document["from_image"]);
  EXPECT_TRUE(document["page_counts"].is_null());
  const std::string grid = GridOf(document);
  EXPECT_TRUE(lines.Out.starts_with("Downloading filesystem information ...\n" + grid)) << lines.Out;
  // Block 0, one block a song, then free blocks up to the end of chip 1.
  EXPECT_NE(grid.find("\n   0 #01............"), std::string::npos) << grid;
  EXPECT_NE(grid.find("\nChip 2: all 512 blocks absent\nChip 3: all 512 blocks absent\n"), std::string::npos) << grid;
  EXPECT_EQ(document["block_counts"]["song"], 2);
  EXPECT_EQ(document["block_counts"]["free"], 1021);
  EXPECT_EQ(document["block_counts"]["absent"], 3072);
  EXPECT_NE(lines.Out.find("\nBlocks: 2 of songs, 1021 free, 3072 absent\n"), std::string::npos) << lines.Out;
  for (const std::string line : {"\nLegend: ", "\n        / absent"}) {
    EXPECT_NE(lines.Out.find(line), std::string::npos) << line;
  }

  // The image itself holds every page verified: the same grid, and a
  // mapfile that ddrescuelog calls done.
  const fs::path mapfile = Dir / "player.map";
  const TProgramRun offline = RunProgram({VOQCMDLINE_PATH, "--image", image, "--json", "map", "--mapfile", mapfile});
  const json held = Document(offline);
  EXPECT_EQ(GridOf(held), grid);
  EXPECT_EQ(held["page_counts"]["verified"], 2 * 32768);
  ExpectMapfileOf(mapfile, held);
  EXPECT_EQ(RunProgram({VOQ_DDRESCUELOG, "-D", mapfile}).Status, 0);
}

// A player on which a song was deleted, old data left in free blocks, and an
// image with a failed page in a song: the free blocks that hold bytes show,
// and the song the failed page hits is named, at its time.
TEST_F(JsonEndToEnd, MapOfAnImageShowsDeletedSongsOldDataAndTheSongAFailedPageHits) {
  const fs::path image =
      MakeImage({"--chips", "1", "--delete", "0", "--old-data", "2", "--page-state", "2:3=failed"});
  const fs::path mapfile = Dir / "player.map";
  const TProgramRun lines = RunProgram({VOQCMDLINE_PATH, "--image", image, "map", "--mapfile", mapfile});
  EXPECT_EQ(lines.Status, 0) << lines.Err;
  const TProgramRun run = RunProgram({VOQCMDLINE_PATH, "--image", image, "--json", "map"});
  const json document = Document(run);
  EXPECT_TRUE(lines.Out.starts_with("Downloading filesystem information ...\n" + GridOf(document)));
  ExpectNarrow(lines.Out);
  // The deleted song's block, the song's block with its failed page, free
  // blocks, and the two free blocks of old data at the end of the chain.
  EXPECT_NE(lines.Out.find("\n   0 #:!....."), std::string::npos) << lines.Out;
  EXPECT_NE(lines.Out.find("\n 448 " + std::string(62, '.') + "::\n"), std::string::npos) << lines.Out;
  EXPECT_EQ(document["blocks"][1]["use"], "free_holding_data");
  EXPECT_EQ(document["blocks"][2]["slot"], 1);
  EXPECT_EQ(document["block_counts"]["free_holding_data"], 3);
  EXPECT_NE(lines.Out.find("\nBlocks: 1 of songs, 510 free (3 holding old data), 3584 absent\n"), std::string::npos);
  EXPECT_NE(lines.Out.find("\nPages: 32767 verified, 0 read once, 0 not read, 0 unsettled, 1 failed,\n"
                           "       229376 not on the player\n"),
            std::string::npos)
      << lines.Out;
  // Page 3 of the song: bytes 1584 to 2111, at 32 kbit/s 0.4 s in.
  EXPECT_NE(lines.Out.find("\nSlot 1 (a_rather_long_fi): 1 page not verified (1 failed) at 0:00\n"),
            std::string::npos)
      << lines.Out;
  ASSERT_EQ(document["songs_touched"].size(), 1u);
  const json& stretch = document["songs_touched"][0]["stretches"][0];
  EXPECT_EQ(stretch["first_byte"], 3 * 528);
  EXPECT_EQ(stretch["end_byte"], 4 * 528);
  EXPECT_EQ(stretch["start_seconds"], 0.396);
  // The failed page is ddrescue's bad sector: page 3 of block 2 is the 131st.
  ExpectMapfileOf(mapfile, document);
  const TProgramRun bad = RunProgram({VOQ_DDRESCUELOG, "-b", "528", "-l-", mapfile});
  EXPECT_EQ(bad.Out, "131\n");

  // On the player, map reads the table only: the deleted song's block is free.
  const TProgramRun player = RunOnPlayer(image, {"--ppdev", "--missing-as-erased"}, {VOQCMDLINE_PATH, "map"});
  EXPECT_EQ(player.Status, 0) << player.Err;
  EXPECT_NE(player.Out.find("\n   0 #.1....."), std::string::npos) << player.Out;
}

// dump as JSON holds what its lines say: the same dump of the same player
// into another image, and a dump cut short, with its end and its error.
TEST_F(JsonEndToEnd, DumpAsJsonHoldsWhatItsSummarySays) {
  const fs::path player = MakeImage({"--chips", "1", "--blocks", "8"});
  const TProgramRun lines = RunOnPlayer(player, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", Dir / "lines.img"});
  ASSERT_EQ(lines.Status, 0) << lines.Err;
  const fs::path image = Dir / "json.img";
  const TProgramRun run = RunOnPlayer(player, {"--ppdev"}, {VOQCMDLINE_PATH, "--json", "dump", image});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  const json document = Document(run);
  EXPECT_EQ(document["image"], image.string());
  EXPECT_FALSE(document["resumed"]);
  EXPECT_EQ(document["end"], "complete");
  // Block 0 and blocks 1 to 8 of chip 0.
  EXPECT_EQ(document["image_pages"]["verified"], 9 * 64);
  EXPECT_EQ(document["image_pages"]["not_on_player"], 8 * 32768 - 9 * 64);
  const std::string summary =
      "\nPages verified: " + std::to_string(document["pages_verified"].get<int>()) + " of " +
      std::to_string(document["pages_in_dump"].get<int>()) + ", read once: " +
      std::to_string(document["pages_read_once"].get<int>()) + ", failed: " +
      std::to_string(document["pages_not_read"].size()) + "; bytes read: " +
      std::to_string(document["bytes_read"].get<std::uint64_t>()) + " in ";
  EXPECT_NE(lines.Out.find(summary), std::string::npos) << lines.Out << summary;

  const TProgramRun cut = RunOnPlayer(player, {"--ppdev", "--unplug-after", "100"},
                                      {VOQCMDLINE_PATH, "--json", "dump", Dir / "cut.img"});
  EXPECT_EQ(cut.Status, 1);
  const json stopped = Document(cut);
  EXPECT_EQ(stopped["end"], "player_lost");
  EXPECT_FALSE(stopped["resumed"]);
  EXPECT_TRUE(stopped["error"].get<std::string>().starts_with("The dump stopped: ")) << stopped["error"];
  EXPECT_EQ(cut.Err, "voqcmdline: error: " + stopped["error"].get<std::string>() + "\n");
}

// A dump cut short: map shows the pages not read and the song they hit;
// the mapfile tells ddrescuelog the dump is not done, until it is.
TEST_F(JsonEndToEnd, MapOfADumpCutShortShowsWhatIsMissingAndItsMapfileIsDoneOnlyWhenTheDumpIs) {
  const fs::path player = MakeImage({"--chips", "1", "--blocks", "8"});
  const fs::path dump = Dir / "dump.img";
  const fs::path mapfile = Dir / "dump.map";
  // Block 0 and the first pages of the first song (block 1), the second
  // song's not read.
  const TProgramRun cut =
      RunOnPlayer(player, {"--ppdev", "--unplug-after", "135"}, {VOQCMDLINE_PATH, "dump", dump});
  ASSERT_EQ(cut.Status, 1) << cut.Err;

  const TProgramRun lines = RunProgram({VOQCMDLINE_PATH, "--image", dump, "map", "--mapfile", mapfile});
  EXPECT_EQ(lines.Status, 0) << lines.Err;
  const TProgramRun run = RunProgram({VOQCMDLINE_PATH, "--image", dump, "--json", "map"});
  const json document = Document(run);
  EXPECT_TRUE(document["from_image"]);
  EXPECT_TRUE(lines.Out.starts_with("Downloading filesystem information ...\n" + GridOf(document)));
  // The second song's block is cut short: its song is touched.
  const json& blocks = document["blocks"];
  EXPECT_EQ(blocks[2]["pages"], "not_read");
  EXPECT_EQ(blocks[3]["pages"], "not_read");
  const json& touched = document["songs_touched"];
  ASSERT_FALSE(touched.empty());
  const json& song = touched.back();
  EXPECT_EQ(song["slot"], 1);
  EXPECT_GT(song["pages"]["not_read"].get<int>(), 0);
  EXPECT_NE(lines.Out.find("\nSlot 1 (a_rather_long_fi): "), std::string::npos) << lines.Out;
  EXPECT_NE(lines.Out.find(" at " + song["stretches"].back()["text"].get<std::string>() + "\n"), std::string::npos)
      << lines.Out;
  EXPECT_NE(lines.Out.find("\nMapfile written: " + mapfile.string() + "\n"), std::string::npos);
  ExpectMapfileOf(mapfile, document);

  // The dump completed, the mapfile made again over the old one.
  ASSERT_EQ(RunOnPlayer(player, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", dump}).Status, 0);
  const TProgramRun again = RunProgram({VOQCMDLINE_PATH, "--image", dump, "--json", "map", "--mapfile", mapfile});
  EXPECT_EQ(again.Status, 0) << again.Err;
  const json completed = Document(again);
  EXPECT_EQ(completed["mapfile"], mapfile.string());
  EXPECT_EQ(completed["page_counts"]["not_read"], 0);
  ExpectMapfileOf(mapfile, completed);
}

// backup as JSON: a first run copies every song, a second finds each there;
// each document tells what the lines of the same run into another folder
// say, and a song the image lacks a page of fails with the line's words.
TEST_F(JsonEndToEnd, BackupAsJsonTellsEachSongsOutcomeAsItsLinesDo) {
  const fs::path image = MakeImage();
  const fs::path folder = Dir / "songs";
  const TProgramRun lines = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "backup", Dir / "lines"});
  ASSERT_EQ(lines.Status, 0) << lines.Err;
  const TProgramRun first = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "--json", "backup", folder});
  EXPECT_EQ(first.Status, 0) << first.Err;
  EXPECT_EQ(first.Err, "");
  const json copied = Document(first);
  EXPECT_EQ(copied["command"], "backup");
  EXPECT_EQ(BackupLinesOf(copied), lines.Out);
  ASSERT_EQ(copied["songs"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const json& song = copied["songs"][i];
    EXPECT_EQ(song["outcome"], "copied");
    EXPECT_EQ(song["bytes"], fs::file_size(Song(i)));
    EXPECT_EQ(song["size_bytes"], fs::file_size(Song(i)));
    EXPECT_EQ(ReadFile(song["file"].get<std::string>()), ReadFile(Song(i)));
    EXPECT_TRUE(song["damaged"].empty());
    EXPECT_TRUE(song["damage_text"].is_null());
  }
  EXPECT_EQ(copied["songs"][1]["file_name"], "a_rather_long_fi");
  EXPECT_EQ(copied["summary"]["bytes_copied"], fs::file_size(Song(0)) + fs::file_size(Song(1)));

  const TProgramRun linesAgain = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "backup", Dir / "lines"});
  const TProgramRun second = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "--json", "backup", folder});
  EXPECT_EQ(second.Status, 0) << second.Err;
  const json there = Document(second);
  EXPECT_EQ(BackupLinesOf(there), linesAgain.Out);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(there["songs"][i]["outcome"], "already_there");
    EXPECT_EQ(there["songs"][i]["file"], copied["songs"][i]["file"]);
    EXPECT_EQ(there["songs"][i]["bytes"], 0);
  }
  EXPECT_EQ(there["summary"]["already_there"], 2);
  EXPECT_EQ(there["summary"]["bytes_copied"], 0);

  // An image without a page of the second song: it fails, the first is
  // copied; the failure's line is the document's error as well.
  const fs::path cut = MakeImage({"--page-state", "2:3=not-read"});
  const TProgramRun cutLines = RunProgram({VOQCMDLINE_PATH, "--image", cut, "backup", Dir / "cut-lines"});
  EXPECT_EQ(cutLines.Status, 1);
  const TProgramRun failed = RunProgram({VOQCMDLINE_PATH, "--image", cut, "--json", "backup", Dir / "cut"});
  EXPECT_EQ(failed.Status, 1);
  const json lacking = Document(failed);
  EXPECT_EQ(BackupLinesOf(lacking), cutLines.Out);
  EXPECT_EQ(lacking["songs"][0]["outcome"], "copied");
  EXPECT_EQ(lacking["songs"][1]["outcome"], "failed");
  EXPECT_TRUE(lacking["songs"][1]["file"].is_null());
  EXPECT_EQ(lacking["summary"]["salvage_would_copy"], 1);
  EXPECT_EQ(failed.Err, "voqcmdline: slot 1 (a_rather_long_fi.mp3) was not copied: " +
                            lacking["songs"][1]["error"].get<std::string>() + "\n");
  EXPECT_EQ(lacking["error"].get<std::string>() + "\n", failed.Err);
}

// A name stored in Latin-1 is one text: list and map name the song as
// backup names its file, the stored bytes beside.
TEST_F(JsonEndToEnd, AStoredNameIsTheTextBackupNamesItsFileBy) {
  const fs::path latin = Dir / "Caf\xE9.mp3";
  fs::copy_file(Song(0), latin);
  const fs::path image = Dir / "latin.img";
  const fs::path cut = Dir / "cut.img";
  ASSERT_EQ(RunProgram({VOQSIM_PATH, "mkimage", "--chips", "1", image, latin}).Status, 0);
  ASSERT_EQ(RunProgram({VOQSIM_PATH, "mkimage", "--chips", "1", "--page-state", "1:2=failed", cut, latin}).Status, 0);
  const json listed = Document(RunProgram({VOQCMDLINE_PATH, "--image", image, "--json", "list"}));
  ASSERT_EQ(listed["songs"].size(), 1u);
  const json& song = listed["songs"][0];
  EXPECT_EQ(song["file_name"], "Caf\u00E9.mp3");
  EXPECT_EQ(song["file_name_bytes"], json::array({'C', 'a', 'f', 0xE9, '.', 'm', 'p', '3'}));

  const fs::path folder = Dir / "songs";
  const json backedUp = Document(RunProgram({VOQCMDLINE_PATH, "--image", image, "--json", "backup", folder}));
  ASSERT_EQ(backedUp["songs"].size(), 1u);
  EXPECT_EQ(backedUp["songs"][0]["file_name"], song["file_name"]);
  EXPECT_EQ(backedUp["songs"][0]["file_name_bytes"], song["file_name_bytes"]);
  EXPECT_EQ(backedUp["songs"][0]["file"], (folder / song["file_name"].get<std::string>()).string());
  EXPECT_EQ(ReadFile(folder / song["file_name"].get<std::string>()), ReadFile(latin));

  const json mapped = Document(RunProgram({VOQCMDLINE_PATH, "--image", cut, "--json", "map"}));
  ASSERT_EQ(mapped["songs_touched"].size(), 1u);
  EXPECT_EQ(mapped["songs_touched"][0]["file_name"], song["file_name"]);
  EXPECT_EQ(mapped["songs_touched"][0]["file_name_bytes"], song["file_name_bytes"]);
}

// recover as JSON on an image with a deleted song: the song found, its
// blocks and its file, as the lines of the same run into another folder say;
// a second run finds it there.
TEST_F(JsonEndToEnd, RecoverAsJsonTellsEachSongFoundAsItsLinesDo) {
  const fs::path image = MakeImage({"--delete", "0"});
  const TProgramRun lines = RunProgram({VOQCMDLINE_PATH, "--image", image, "recover", Dir / "lines"});
  ASSERT_EQ(lines.Status, 0) << lines.Err;
  const fs::path folder = Dir / "recovered";
  const TProgramRun run = RunProgram({VOQCMDLINE_PATH, "--image", image, "--json", "recover", folder});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  const json document = Document(run);
  EXPECT_EQ(document["command"], "recover");
  EXPECT_EQ(RecoverLinesOf(document), lines.Out);
  ASSERT_EQ(document["songs"].size(), 1u);
  const json& song = document["songs"][0];
  EXPECT_EQ(song["outcome"], "written");
  EXPECT_EQ(song["slot"], 0);
  EXPECT_TRUE(song["found_whole"]);
  EXPECT_EQ(song["blocks"], json::array({1}));
  EXPECT_EQ(song["file"], (folder / "concert.mp3").string());
  EXPECT_EQ(ReadFile(folder / "concert.mp3"), ReadFile(Song(0)));
  EXPECT_EQ(song["bytes"], fs::file_size(Song(0)));
  EXPECT_TRUE(song["damage_text"].is_null());
  EXPECT_TRUE(song["stop"].is_null());
  EXPECT_EQ(document["summary"]["whole"], 1);
  EXPECT_EQ(document["summary"]["bytes_written"], fs::file_size(Song(0)));

  const TProgramRun again = RunProgram({VOQCMDLINE_PATH, "--image", image, "--json", "recover", folder});
  EXPECT_EQ(again.Status, 0) << again.Err;
  const json found = Document(again);
  EXPECT_EQ(found["songs"][0]["outcome"], "already_there");
  EXPECT_EQ(found["songs"][0]["file"], song["file"]);
  EXPECT_EQ(found["summary"]["already_there"], 1);
  EXPECT_EQ(found["summary"]["recovered"], 0);
  const TProgramRun linesAgain = RunProgram({VOQCMDLINE_PATH, "--image", image, "recover", Dir / "lines"});
  EXPECT_EQ(RecoverLinesOf(found), linesAgain.Out);
}

// rescue as JSON on a player with a deleted song: the dump, the song
// written, the deleted song and the map, as the lines of the same run into
// the same folder say. A player of 8 blocks, for a short dump.
TEST_F(JsonEndToEnd, RescueAsJsonTellsWhatItsLinesTell) {
  const fs::path image = MakeImage({"--blocks", "8", "--delete", "0"});
  const fs::path folder = Dir / "rescue";
  const TProgramRun run = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "--json", "rescue", folder});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  const json document = Document(run);
  EXPECT_EQ(document["command"], "rescue");
  EXPECT_EQ(document["dump"]["end"], "complete");
  EXPECT_EQ(document["dump"]["image"], (folder / "player.img").string());
  ASSERT_EQ(document["songs"].size(), 1u);
  EXPECT_EQ(document["songs"][0]["outcome"], "copied");
  EXPECT_EQ(ReadFile(document["songs"][0]["file"].get<std::string>()), ReadFile(Song(1)));
  ASSERT_EQ(document["deleted"]["songs"].size(), 1u);
  EXPECT_EQ(ReadFile(document["deleted"]["songs"][0]["file"].get<std::string>()), ReadFile(Song(0)));

  // The summary line, made from the document's summary.
  const json& summary = document["summary"];
  const auto figure = [&](const char* key) { return std::to_string(summary[key].get<std::int64_t>()); };
  const std::string line = "Songs copied: " + std::to_string(summary["copied"].get<int>() +
                                                            summary["already_there"].get<int>()) +
                           " of " + figure("songs_listed") + " (new: " + figure("copied") + ", already there: " +
                           figure("already_there") + ", failed: " + figure("failed") +
                           "); deleted songs recovered: " + figure("deleted_recovered") + " into '" +
                           summary["deleted_folder"].get<std::string>() +
                           "' (already there: 0, failed: " + figure("deleted_failed") + "); map: '" +
                           summary["map"].get<std::string>() + "', mapfile: '" +
                           summary["mapfile"].get<std::string>() + "'\n";
  fs::remove_all(folder);
  const TProgramRun lines = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "rescue", folder});
  EXPECT_EQ(lines.Status, 0) << lines.Err;
  EXPECT_TRUE(lines.Out.ends_with("\n" + line)) << lines.Out << line;
}

}  // namespace
}  // namespace voq
