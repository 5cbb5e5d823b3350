@ECHO OFF
"%~DP0\node_modules\@anthropic-ai\claude-code\bin\CLAUDE.EXE" %*
