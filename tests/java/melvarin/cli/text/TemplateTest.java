package melvarin.cli.text;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import melvarin.Track;
import melvarin.cli.command.CommandLine;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The tool's --format templates. */
class TemplateTest {
  private static final Track TRACK = Track.of("Band", "Song", "Best");

  @ParameterizedTest(name = "[{0}] gives [{1}]")
  @CsvSource(delimiter = '|', emptyValue = "",
      value =
          {
              "{artist} - {title}     | Band - Song",
              "{title} ({album})      | Song (Best)",
              "{album}{artist}{album} | BestBandBest",
              "{{artist}              | {artist}",
              "{{{artist}}            | {Band}",
              "{{                     | {",
              "{{{{                   | {{",
              "}                      | }",
              "♪ {title} – {artist} ♪ | ♪ Song – Band ♪",
              "no placeholder         | no placeholder",
              "''                     | ''",
          })
  void
  formats(String template, String expected) {
    assertEquals(expected, Template.parse(template).format(TRACK));
  }

  /**
   * The page's text: nothing at all when every placeholder gives nothing (so the card hides, as
   * when nothing plays, rather than show the template's own " – "); the whole text as soon as
   * one gives something; a template without placeholders always.
   */
  @ParameterizedTest(name = "[{0}] of [{1}|{2}|{3}] gives [{4}]")
  @CsvSource(delimiter = '|', emptyValue = "",
      value =
          {
              "{artist} – {title}   | ''   | ''   | ''   | ''",
              "{artist} – {title}   | '  ' | ' '  | Best | ''",
              "♫ {title} ({album})  | ''   | ''   | ''   | ''",
              "{artist} – {title}   | ''   | Song | ''   | ' – Song'",
              "{artist} – {title}   | Band | ''   | ''   | 'Band – '",
              "{album}              | Best | ''   | ''   | ''",
              "{album}              | ''   | ''   | Best | Best",
              "Live on air          | ''   | ''   | ''   | Live on air",
          })
  void
  thePageShowsNothingWhenEveryPlaceholderIsEmpty(
      String template, String artist, String title, String album, String expected) {
    assertEquals(expected, Template.parse(template).formatForPage(Track.of(artist, title, album)));
  }

  @ParameterizedTest(name = "[{0}]")
  @CsvSource(delimiter = '|',
      value =
          {
              "{foo}                | unknown placeholder {foo}",
              "{artist} by {Artist} | unknown placeholder {Artist}",
              "{}                   | unknown placeholder {}",
              "{{{year}             | unknown placeholder {year}",
              "{artist              | unterminated placeholder {artist",
              "{title} {            | unterminated placeholder {",
          })
  void
  refusesWhatItCannotFill(String template, String message) {
    IllegalArgumentException error =
        assertThrows(IllegalArgumentException.class, () -> Template.parse(template));
    assertTrue(error.getMessage().startsWith(message), error.getMessage());
  }

  @ParameterizedTest(name = "{0}")
  @CsvSource(delimiter = '|',
      value =
          {
              "ESC of a colour sequence     | 001b",
              "OSC that sets the title      | 009d",
              "BEL                          | 0007",
              "CR                           | 000d",
              "LF                           | 000a",
              "NUL                          | 0000",
              "TAB                          | 0009",
              "DEL                          | 007f",
              "C1 CSI                       | 009b",
              "last C1                      | 009f",
              "left-to-right embedding      | 202a",
              "right-to-left override       | 202e",
              "left-to-right isolate        | 2066",
              "pop directional isolate      | 2069",
          })
  void
  eachControlOrBidiCharacterFromTheTrackBecomesTheReplacementCharacter(String name, String hex) {
    char c = (char) Integer.parseInt(hex, 16);
    Track track = Track.of("a" + c + "b", c + "[31mred", "x" + c);
    assertEquals(
        "a\uFFFDb|\uFFFD[31mred|x\uFFFD", Template.parse("{artist}|{title}|{album}").format(track));
    assertEquals("a" + c + "b", track.artist(), "the track keeps the player's string");
  }

  @ParameterizedTest(name = "U+{0} is kept")
  @CsvSource({"0020", "007e", "00a0", "00e9", "2029", "2065", "206a", "fffd", "d834"})
  void otherCharactersAreKept(String hex) {
    String text = "a" + (char) Integer.parseInt(hex, 16) + "b";
    assertEquals(text, Template.parse("{title}").format(Track.of("", text, "")));
  }

  @Test
  void theTemplatesOwnTextIsTheUsersAndKeptAsItIs() {
    assertEquals(
        "\tBand\nSong\u001b[0m", Template.parse("\t{artist}\n{title}\u001b[0m").format(TRACK));
  }

  @Test
  void emptyStringsFillPlaceholdersWithNothing() {
    assertEquals(
        " -  ()", Template.parse("{artist} - {title} ({album})").format(Track.of("", "", "")));
  }

  /**
   * Artist, title and album joined by '|'; whether the template fills to nothing but its own text.
   */
  @ParameterizedTest(name = "[{0}] of [{1}]: {2}")
  @CsvSource(delimiter = ';',
      value = {"{artist} - {title};||Best;true", "{artist} - {title};Band||;false",
          "{artist} - {title};|Song|;false", "{album};Band|Song|;true", "{artist}{artist};||x;true",
          "{artist} - {title};' | |';true",
          // No placeholder: the user's own text alone, always shown.
          "On air;||;false", "{{artist}};||;false",
          // A character made safe (a right-to-left override) is no empty string: it shows as
          // U+FFFD.
          "{artist} - {title};\u202e||;false"})
  void
  everyPlaceholderFillingToEmptyIsTold(String template, String strings, boolean empty) {
    String[] track = strings.split("\\|", -1);
    assertEquals(
        empty, Template.parse(template).fillsEmpty(Track.of(track[0], track[1], track[2])));
  }

  /**
   * The placeholders that the message for an unknown one names are the ones the template fills,
   * one for each of the track's strings, and the usage text's --format line names the same.
   */
  @Test
  void thePlaceholdersThatTheMessageAndTheUsageNameAreTheOnesItFills() {
    String message =
        assertThrows(IllegalArgumentException.class, () -> Template.parse("{x}")).getMessage();
    Matcher known = Pattern.compile("known: ([^;]*);").matcher(message);
    assertTrue(known.find(), message);
    List<String> named = new ArrayList<>();
    Matcher placeholder = Pattern.compile("\\{[a-z]+\\}").matcher(known.group(1));
    while (placeholder.find()) {
      named.add(placeholder.group());
    }
    Set<String> filled = new HashSet<>();
    for (String name : named) {
      filled.add(Template.parse(name).format(TRACK));
    }
    assertEquals(new HashSet<>(Arrays.asList("Band", "Song", "Best")), filled, message);

    int start = CommandLine.USAGE.indexOf("  --format");
    int end = CommandLine.USAGE.indexOf("\n  --", start + 1);
    String help = CommandLine.USAGE.substring(start, end).replaceAll("\\s+", " ");
    Matcher inHelp = Pattern.compile("\\{[a-z]+\\}").matcher(help.substring(help.indexOf("):")));
    List<String> helpNames = new ArrayList<>();
    while (inHelp.find()) {
      helpNames.add(inHelp.group());
    }
    assertEquals(named, helpNames, help);
  }
}
