package melvarin;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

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

  @Test
  void emptyStringsFillPlaceholdersWithNothing() {
    assertEquals(
        " -  ()", Template.parse("{artist} - {title} ({album})").format(Track.of("", "", "")));
  }
}
