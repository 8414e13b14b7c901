/**
 * What the library shares with its own tool (the module {@code melvarin.cli}), so that both apply
 * one rule: which folders no one else can change, and which characters are not printed as they
 * are. Not part of the library's API: the module {@code melvarin} exports this package to {@code
 * melvarin.cli} alone; on the class path it can be reached, but it may change in any release.
 */
package melvarin.internal;
